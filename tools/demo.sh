#!/bin/sh
# The README's demo: a simulated two-card installation in a private mount namespace (its own
# /dev/shm); the device pool and the loop nodes it shows; one raw open, statistics and close
# exchange per card with its wire trace; then a generated 1080p clip encoded with each encoder
# plug-in and the AVC and HEVC results decoded with the decoder plug-ins, all through zovoro-tool,
# every output checked with ffprobe and compared with the source (PSNR).
# Usage: tools/demo.sh BUILD_DIR [PICTURES]
set -eu
build=${1:?usage: tools/demo.sh BUILD_DIR [PICTURES]}
pictures=${2:-30}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
sim=$build/stage/bin/zovoro-sim
tool=$build/stage/bin/zovoro-tool
for p in "$sim" "$tool"; do
  [ -x "$p" ] || { echo "demo: $p is not built" >&2; exit 1; }
done
for p in ffmpeg ffprobe; do
  command -v "$p" >/dev/null || { echo "demo: $p is needed to check the outputs" >&2; exit 1; }
done
if [ "${ZOVORO_DEMO_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "demo: the device simulator needs root (loop devices, FUSE, a private /dev/shm)" >&2
    exit 1
  fi
  ZOVORO_DEMO_NS=1 exec unshare --mount --propagation private "$0" "$build" "$pictures"
fi
mount -t tmpfs -o mode=1777,size=64m zovoro-demo-shm /dev/shm
state=$(mktemp -d /tmp/zovoro-demo.XXXXXX)
work=$(mktemp -d /tmp/zovoro-demo-files.XXXXXX)
trap '"$sim" stop --state "$state"; rm -rf "$state" "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "zovoro-sim start --state $state --cards 2 --fw 6t1r2,6sP"
"$sim" start --state "$state" --cards 2 --fw 6t1r2,6sP | tee "$state/cards"
"$sim" ctl --state "$state" trace "$state/trace" >/dev/null

step "the device pool in /dev/shm"
ls -l /dev/shm | grep -v zovoro-sim
echo "NI_SHM_CODERS: decoder count, encoder count, first guids:"
od -A d -t d4 -N 8 /dev/shm/NI_SHM_CODERS | head -1
od -A d -t d4 -j 16 -N 8 /dev/shm/NI_SHM_CODERS | head -1
od -A d -t d4 -j 528 -N 8 /dev/shm/NI_SHM_CODERS | head -1
for rec in /dev/shm/NI_shm_*; do
  printf '%s: dev_name %s, hw_id %s, fw_rev %s\n' "${rec##*/}" \
    "$(dd if="$rec" bs=1 count=32 2>/dev/null | tr -d '\0')" \
    "$(od -A n -t d4 -j 64 -N 4 "$rec" | tr -d ' ')" \
    "$(dd if="$rec" bs=1 skip=116 count=8 2>/dev/null | tr -d '\0')"
done

step "the loop nodes"
for node in $(awk '{print $6}' "$state/cards"); do
  name=${node##*/}
  printf '%s: backing %s, direct I/O %s, %s bytes\n' "$node" \
    "$(cat /sys/block/$name/loop/backing_file)" "$(cat /sys/block/$name/loop/dio)" \
    "$(blockdev --getsize64 "$node")"
done

for node in $(awk '{print $6}' "$state/cards"); do
  step "raw exchange on $node"
  "$sim" probe "$node"
done

step "the wire trace"
cat "$state/trace"
"$sim" ctl --state "$state" trace off >/dev/null

# --- transcoding through the plug-ins ------------------------------------------------------------

# ffprobe's view of a file: codec, size, pixel format and the pictures it counts.
probe() {
  ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=codec_name,width,height,pix_fmt,nb_read_frames -of csv=p=0 "$1"
}
# Average PSNR (dB) of a decoded file against the source.
psnr() {
  ffmpeg -hide_banner -nostats -i "$1" -i "$work/clip.y4m" -lavfi psnr -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p' | tail -1
}
field() { sed -n "s/.*$1 \([0-9.]*\).*/\1/p" "$2" | tail -1; }

step "a generated 1920x1080 clip of $pictures pictures at 30/1 (ffmpeg testsrc2)"
ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=30" \
  -frames:v "$pictures" -pix_fmt yuv420p "$work/clip.y4m"
probe "$work/clip.y4m"

summary="$work/summary"
printf '%-6s %-9s %-14s %-14s %s\n' codec pictures "encode pic/s" "decode pic/s" "PSNR dB" >"$summary"
for codec in avc hevc av1; do
  case $codec in avc) ext=h264 ;; hevc) ext=h265 ;; av1) ext=ivf ;; esac
  step "zovoro-tool encode --codec $codec --input clip.y4m --output clip.$ext"
  "$tool" encode --codec "$codec" --input "$work/clip.y4m" --output "$work/clip.$ext" \
    | tee "$work/enc.$codec"
  echo "ffprobe: $(probe "$work/clip.$ext")"
  if [ "$codec" = av1 ]; then
    step "decoding clip.ivf with ffmpeg (no AV1 decoder on the cards)"
    dec_rate=-
    db=$(psnr "$work/clip.$ext")
  else
    step "zovoro-tool decode --codec $codec --input clip.$ext --output decoded.$codec.y4m"
    "$tool" decode --codec "$codec" --input "$work/clip.$ext" --output "$work/decoded.$codec.y4m" \
      | tee "$work/dec.$codec"
    echo "ffprobe: $(probe "$work/decoded.$codec.y4m")"
    dec_rate=$(field rate "$work/dec.$codec")
    db=$(psnr "$work/decoded.$codec.y4m")
  fi
  echo "PSNR against the source: $db dB"
  printf '%-6s %-9s %-14s %-14s %s\n' "$codec" "$(field pictures "$work/enc.$codec")" \
    "$(field rate "$work/enc.$codec")" "$dec_rate" "$db" >>"$summary"
done

step "summary"
cat "$summary"

step "zovoro-sim stop"

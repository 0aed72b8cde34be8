#!/bin/sh
# The README's demo: a simulated two-card installation in a private mount namespace (its own
# /dev/shm), the device pool and the loop nodes it shows, one raw open, statistics and close
# exchange per card and kind, and the wire trace of it.  Usage: tools/demo.sh BUILD_DIR
set -eu
build=${1:?usage: tools/demo.sh BUILD_DIR}
sim=$build/stage/bin/zovoro-sim
[ -x "$sim" ] || { echo "demo: $sim is not built" >&2; exit 1; }
if [ "${ZOVORO_DEMO_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "demo: the device simulator needs root (loop devices, FUSE, a private /dev/shm)" >&2
    exit 1
  fi
  ZOVORO_DEMO_NS=1 exec unshare --mount --propagation private "$0" "$build"
fi
mount -t tmpfs -o mode=1777,size=64m zovoro-demo-shm /dev/shm
state=$(mktemp -d /tmp/zovoro-demo.XXXXXX)
trap '"$sim" stop --state "$state"; rm -rf "$state"' EXIT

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

step "zovoro-sim stop"

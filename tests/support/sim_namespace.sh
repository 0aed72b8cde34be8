#!/bin/sh
# Runs a test program in a private mount namespace with its own tmpfs on /dev/shm, so that tests
# run in parallel and never touch a real device pool; afterwards stops every simulator the
# program left running.  Usage: sim_namespace.sh ZOVORO_SIM_BINARY PROGRAM [ARGS...]
sim=$1
shift
if [ "${ZOVORO_SIM_NS:-}" != 1 ]; then
  if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
    ZOVORO_SIM_NS=1 exec unshare --mount --propagation private "$0" "$sim" "$@"
  fi
  ZOVORO_SIM_UNUSABLE="no private mount namespace (needs root and unshare)"
  export ZOVORO_SIM_UNUSABLE
  exec "$@"
fi
if ! mount -t tmpfs -o mode=1777,size=256m zovoro-shm /dev/shm; then
  ZOVORO_SIM_UNUSABLE="cannot mount a private tmpfs on /dev/shm"
  export ZOVORO_SIM_UNUSABLE
  exec "$@"
fi
root=$(mktemp -d /tmp/zovoro-sim-test.XXXXXX) || exit 1
ZOVORO_SIM_ROOT=$root
ZOVORO_SIM_ISOLATED=1
export ZOVORO_SIM_ROOT ZOVORO_SIM_ISOLATED
# A sanitizer report of the simulator daemon would go to its log, which its state directory takes
# along when it is removed: every process here reports to files that outlive the run instead.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$root/sanitizer"
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$root/sanitizer"
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$root/sanitizer"
export ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
"$@"
rc=$?
for state in "$root"/*/state; do
  [ -e "$state" ] && "$sim" stop --state "${state%/state}" >/dev/null 2>&1
done
for report in "$root"/sanitizer.*; do
  [ -e "$report" ] || continue
  echo "sim_namespace.sh: sanitizer report ${report##*/}:" >&2
  cat "$report" >&2
  rc=1
done
rm -rf "$root"
exit $rc

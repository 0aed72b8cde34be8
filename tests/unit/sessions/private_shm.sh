#!/bin/sh
# Runs a test binary in a private mount namespace with its own /dev/shm, so
# that pool tests never touch the machine's device pool and run in parallel.
exec unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64m tmpfs /dev/shm && exec "$0" "$@"' "$@"

#!/bin/bash
# The lane's default guest command: one pytest session over the lane's own
# device smoke tests and the project's tests marked kernel_lane (those read
# the device paths from $LORV_KERNEL_LANE). One session, because under
# software emulation every Python start and collection costs seconds; a
# project test module that fails to import still leaves the others running.
LANE_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$LANE_DIR")

paths=("$LANE_DIR/tests")
[ -d "$REPO_DIR/tests" ] && paths+=("$REPO_DIR/tests")

read -r uptime _ < /proc/uptime
echo "== kernel lane: guest up ${uptime}s after boot; pytest -m kernel_lane ${paths[*]#$REPO_DIR/}"
cd "$REPO_DIR" || exit 125
exec python3 -m pytest -ra --continue-on-collection-errors -m kernel_lane "${paths[@]}"

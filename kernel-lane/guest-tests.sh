#!/bin/bash
# The lane's default guest command: one pytest session over the lane's own
# device smoke tests and the project's tests marked kernel_lane (those read
# the device paths from $LORV_KERNEL_LANE). One session, because under
# software emulation every Python start and collection costs seconds; a
# project test module that fails to import still leaves the others running.
# Only the project's test modules that name the mark are collected: importing
# the others (hypothesis, the simulator's helpers) only to deselect every
# test in them takes most of a minute under emulation.
LANE_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$LANE_DIR")

paths=("$LANE_DIR/tests")
# The runner's own unit tests need no lane: the host's stages run them.
ignore=(--ignore="$LANE_DIR/tests/test_lane_runner.py")
if [ -d "$REPO_DIR/tests" ]; then
	marked=$(grep -rl --include='test_*.py' kernel_lane "$REPO_DIR/tests" | sort)
	while IFS= read -r module; do
		[ -n "$module" ] && paths+=("$module")
	done <<< "$marked"
fi

read -r uptime _ < /proc/uptime
echo "== kernel lane: guest up ${uptime}s after boot; pytest -m kernel_lane ${paths[*]#$REPO_DIR/}"
cd "$REPO_DIR" || exit 125
# A hung device call must not stall the lane: every test has a time limit
# (pytest-timeout), longer than at home, as everything runs emulated.
exec python3 -m pytest -ra --continue-on-collection-errors --timeout=300 -m kernel_lane "${ignore[@]}" "${paths[@]}"

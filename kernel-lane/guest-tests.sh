#!/bin/bash
# The lane's default guest command: the lane's own smoke tests of the
# devices, then the project's tests marked kernel_lane, which read the device
# paths from $LORV_KERNEL_LANE. Exits non-zero if either run fails; a project
# run that selects no test (pytest status 5) is not a failure.
LANE_DIR=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
REPO_DIR=$(dirname "$LANE_DIR")
PYTHON=${LORV_LANE_PYTHON:-python3}

echo "== kernel lane: device smoke tests"
(cd "$LANE_DIR" && "$PYTHON" -m pytest -c pytest.ini tests)
smoke=$?

project=0
if compgen -G "$REPO_DIR/tests/test_*.py" >/dev/null; then
	echo "== kernel lane: project tests marked kernel_lane"
	(cd "$REPO_DIR" && "$PYTHON" -m pytest -m kernel_lane tests)
	project=$?
	[ $project = 5 ] && project=0
fi

[ $smoke = 0 ] && [ $project = 0 ]

"""python -m devsim [--config FILE] [--world FILE] -- COMMAND [ARG...]
python -m devsim model-from-recording RECORDING.jsonl > devices.json"""

import json
import sys
from typing import List

from .launcher import main


def model_from_recording(argv: List[str]) -> int:
    from .recording import model_from_recording as make
    if len(argv) != 1:
        print("usage: python3 -m devsim model-from-recording RECORDING.jsonl", file=sys.stderr)
        return 2
    try:
        config = make(argv[0])
    except OSError as e:
        print("devsim: cannot read the recording %s: %s" % (argv[0], e.strerror), file=sys.stderr)
        return 2
    except ValueError as e:
        print("devsim: %s" % e, file=sys.stderr)
        return 2
    print(json.dumps(config, indent=2))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["model-from-recording"]:
        sys.exit(model_from_recording(sys.argv[2:]))
    main()

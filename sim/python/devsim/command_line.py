"""The launcher's command line: its options, and the refusal that ends a
launch before anything is started."""

from typing import List, Optional, Tuple

USAGE = ("usage: %s [--config FILE] [--world FILE] [--model FILE.py:CLASS@TARGET]... "
         "[--log off|keep=N|path=PATH|request=NAME]... [--log-file FILE] "
         "[--record FILE [--record-path PATH]... | --replay FILE [--replay-timing] "
         "[--tolerate KIND.FIELD[=VALUE,...]]... [--map RECORDED=PATH]...] -- COMMAND [ARG...]")


class Refused(Exception):
    """A launch that cannot go ahead: the message, for standard error, and the exit status."""

    def __init__(self, message: str, status: int = 2) -> None:
        super().__init__(message)
        self.status = status


class Choices:
    """The options of one launch."""

    def __init__(self) -> None:
        self.config: Optional[str] = None
        self.world: Optional[str] = None
        self.model: List[str] = []
        self.log: List[str] = []
        self.log_file: Optional[str] = None
        self.record: Optional[str] = None
        self.record_path: List[str] = []
        self.replay: Optional[str] = None
        self.replay_timing = False
        self.tolerate: List[str] = []
        self.map: List[str] = []


_SINGLE = {"config": "config", "world": "world", "log-file": "log_file", "record": "record",
           "replay": "replay"}
_REPEATED = {"model": "model", "log": "log", "record-path": "record_path", "tolerate": "tolerate",
             "map": "map"}
_FLAGS = {"replay-timing": "replay_timing"}


def parse(argv: List[str], prog: str) -> Tuple[Choices, List[str]]:
    """The options and the command; Refused with the usage for anything else."""
    choices = Choices()
    i = 0
    while i < len(argv):
        arg = argv[i]
        name = arg[2:].split("=", 1)[0] if arg.startswith("--") else None
        if name is not None and (name in _SINGLE or name in _REPEATED):
            if "=" in arg:
                value = arg.split("=", 1)[1]
                i += 1
            elif i + 1 < len(argv):
                value = argv[i + 1]
                i += 2
            else:
                raise Refused(USAGE % prog)
            if name in _REPEATED:
                getattr(choices, _REPEATED[name]).append(value)
            else:
                setattr(choices, _SINGLE[name], value)
        elif name in _FLAGS and "=" not in arg:
            setattr(choices, _FLAGS[name], True)
            i += 1
        elif arg == "--":
            i += 1
            break
        elif arg in ("-h", "--help"):
            raise Refused(USAGE % prog)
        else:
            break
    command = argv[i:]
    if not command:
        raise Refused(USAGE % prog)
    return choices, command

"""pytest plugin of the device simulator, registered as ``devsim``.

A session asks for the simulator with ``--devsim-config FILE``, the ini
setting ``devsim_config`` (relative to the ini file), ``--devsim`` (a world
with no devices until the tests add some) or a test marked
``@pytest.mark.devsim``. Such a session that is not in a simulated world
already runs pytest again, with the same arguments and interpreter, under the
launcher (``python -m devsim --config FILE -- python -m pytest ...``) and ends
with its status. A session that asks for none of this gets nothing from the
plugin but its options, its marker and its fixtures' names.

What the run's helper processes say on standard error (a model that failed,
a serial peer's fault) while a test runs is added to that test's report.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import types
from typing import TYPE_CHECKING, Callable, Generator, List, Optional, Tuple, Union

import pytest

if TYPE_CHECKING:
    from pluggy import Result

    from . import GpioChip, I2cDevice
    from .log_view import Log

_CHILD = "DEVSIM_PYTEST_RUN"  # the re-run's private folder, set for the re-run only
_MARK = "devsim"
_STDERR_AT = pytest.StashKey[int]()  # of a test: the size of the helpers' standard error when its phase began
_world_config: Optional[str] = None  # in the re-run: the configuration file its world was made from


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("devsim", "device simulator (devsim)")
    group.addoption("--devsim-config", metavar="FILE", default=None,
                    help="run the session in a simulated world made from this configuration file")
    group.addoption("--devsim", action="store_true", default=False,
                    help="run the session in a simulated world (no devices unless a configuration gives some)")
    parser.addini("devsim_config", "configuration file of the simulated world, relative to the ini file",
                  default="")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "devsim(config=None): the test needs the device simulator; `config`: a dict of "
        "devices added after the test's reset, or the configuration file (beside the test) of the session's world")
    global _world_config
    run = os.environ.pop(_CHILD, None)  # not for the programs the tests start
    made_from = os.environ.pop("DEVSIM_PYTEST_CONFIG", None)
    if run and _in_world():
        _world_config = made_from or None
        config.pluginmanager.register(_Reports(os.path.join(run, "stderr")), "devsim-reports")


def _in_world() -> bool:
    from . import _native
    return _native.loaded()


def _session_config(config: pytest.Config) -> Optional[str]:
    """The configuration file the session asks for (absolute), "" for a world
    without one, or None when it asks for no simulator."""
    given = config.getoption("devsim_config")
    if given:
        return os.path.abspath(os.path.join(str(config.invocation_params.dir), given))
    ini = config.getini("devsim_config")
    if ini:
        base = os.path.dirname(str(config.inipath)) if config.inipath else str(config.rootpath)
        return os.path.abspath(os.path.join(base, ini))
    return "" if config.getoption("devsim") else None


@pytest.hookimpl(tryfirst=True)
def pytest_cmdline_main(config: pytest.Config) -> Optional[int]:
    if config.getoption("help", False) or config.getoption("version", False):
        return None
    wanted = _session_config(config)
    if wanted is None or os.environ.get(_CHILD) or _in_world():
        return None
    if wanted and not os.path.isfile(wanted):
        raise pytest.UsageError("devsim: the configuration file %s does not exist (from %s)" % (
            wanted, "--devsim-config" if config.getoption("devsim_config") else
            "devsim_config in %s" % config.inipath))
    return _rerun(config, wanted)


def pytest_collection_modifyitems(session: pytest.Session, config: pytest.Config,
                                   items: List[pytest.Item]) -> None:
    marked = [item for item in items if item.get_closest_marker(_MARK)]
    if not marked or _in_world():
        return
    if _session_config(config) is not None:
        return  # pytest_cmdline_main has refused or run it already
    files = sorted({f for f in (_marker_file(item) for item in marked) if f})
    if len(files) > 1:
        raise pytest.UsageError(
            "devsim: the marked tests name %d configuration files (%s); the world of one session is made "
            "from one: give it with --devsim-config" % (len(files), ", ".join(files)))
    terminal = config.pluginmanager.get_plugin("terminalreporter")
    if terminal is not None:
        terminal.write_line("devsim: %d marked test(s) need the simulator: the session runs again in a world "
                            "made from %s" % (len(marked), files[0] if files else "no configuration"))
    status = _rerun(config, files[0] if files else "")
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def _marker_file(item: pytest.Item) -> Optional[str]:
    mark = item.get_closest_marker(_MARK)
    given = mark.kwargs.get("config") if mark else None
    if isinstance(given, (str, os.PathLike)):
        return os.path.abspath(os.path.join(os.path.dirname(str(item.path)), os.fsdecode(given)))
    return None


def _rerun(config: pytest.Config, config_file: str) -> int:
    """Runs this pytest command again under the launcher; returns its status.
    The launcher ends with this process (it is sent a SIGTERM, which it
    passes on to the re-run, whatever ends this one), and its command and
    helpers with it."""
    from .supervision import die_with_parent
    run = tempfile.mkdtemp(prefix="devsim-pytest-")
    stderr_path = os.path.join(run, "stderr")
    launcher = [sys.executable, "-m", "devsim"] + (["--config", config_file] if config_file else [])
    command = launcher + ["--", sys.executable, "-m", "pytest"] + list(config.invocation_params.args)
    env = dict(os.environ)
    env[_CHILD] = run
    env["DEVSIM_PYTEST_CONFIG"] = config_file
    env["DEVSIM_PYTEST_STDERR"] = "/proc/%d/fd/2" % os.getpid()
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        with open(stderr_path, "xb") as stderr:
            child = subprocess.Popen(command, cwd=str(config.invocation_params.dir), env=env, stderr=stderr,
                                     preexec_fn=die_with_parent(signal.SIGTERM))
            while True:
                try:
                    status = child.wait()
                    break
                except KeyboardInterrupt:
                    pass  # the re-run, in the same process group, has the ^C too and ends its way
        _print_unreported(run)
    finally:
        shutil.rmtree(run, ignore_errors=True)
    return 128 - status if status < 0 else status


def _print_unreported(run: str) -> None:
    """Writes what the run said on standard error outside every test's report."""
    with open(os.path.join(run, "stderr"), "rb") as f:
        text = f.read()
    spans: List[Tuple[int, ...]] = []
    try:
        with open(os.path.join(run, "reported")) as f:
            spans = sorted(tuple(int(n) for n in line.split()) for line in f if line.strip())
    except FileNotFoundError:
        pass
    rest: List[bytes] = []
    at = 0
    for start, end in spans:
        rest.append(text[at:start])
        at = max(at, end)
    rest.append(text[at:])
    out = b"".join(rest)
    if out:
        os.write(2, out)


class _Reports:
    """In the re-run: the helpers' standard error (a file) goes into the
    reports of the tests it came during; pytest's own goes where the first
    session's went."""

    def __init__(self, stderr_path: str) -> None:
        self.path = stderr_path
        self.reported = os.path.join(os.path.dirname(stderr_path), "reported")
        terminal = os.environ.pop("DEVSIM_PYTEST_STDERR", None)
        if terminal:
            try:
                fd = os.open(terminal, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
            except OSError:
                pass  # pytest's own messages then go to the file, shown when the run ends
            else:
                os.dup2(fd, 2)
                os.close(fd)

    def _size(self) -> int:
        try:
            return os.stat(self.path).st_size
        except OSError:
            return 0

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item: pytest.Item,
                                  call: pytest.CallInfo[None]) -> Generator[None, "Result[pytest.TestReport]", None]:
        outcome = yield
        report = outcome.get_result()
        end = self._size()
        start = item.stash.get(_STDERR_AT, end)
        item.stash[_STDERR_AT] = end
        if end > start:
            with open(self.path, "rb") as f:
                f.seek(start)
                text = f.read(end - start).decode("utf-8", "replace")
            report.sections.append(("devsim helpers (models, serial peers): " + call.when, text))
            with open(self.reported, "a") as f:
                f.write("%d %d\n" % (start, end))

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> None:
        item.stash[_STDERR_AT] = self._size()


@pytest.fixture
def devsim_world(request: pytest.FixtureRequest) -> types.ModuleType:
    """The `devsim` module, the world reset for this test (the session's
    configuration, the clock at 0, no faults, an empty log) and the devices
    of the test's devsim marker added when its `config` is a dict. A file
    in the marker names the session's world instead."""
    if not _in_world():
        pytest.fail("devsim: this test uses the simulated world, but the session is not in one: run pytest "
                    "with --devsim-config FILE (or devsim_config in the ini file, or --devsim)", pytrace=False)
    import devsim
    devsim.reset()
    mark = request.node.get_closest_marker(_MARK)
    given = mark.kwargs.get("config") if mark else None
    if isinstance(given, dict):
        try:
            devsim.configure(given)
        except ValueError as e:
            pytest.fail("%s (the devsim marker of %s)" % (e, request.node.nodeid), pytrace=False)
    elif given is not None:
        named, made_from = _marker_file(request.node), _world_config or _session_config(request.config)
        if made_from is not None and named != made_from:
            # A session under a launcher of its own has a world this plugin cannot name: used as it is.
            pytest.fail("devsim: the devsim marker of %s names %s, but the session's world is made from %s" % (
                request.node.nodeid, named, made_from or "no configuration (--devsim)"), pytrace=False)
    return devsim


@pytest.fixture
def devsim_device(devsim_world: types.ModuleType) -> Callable[[str], Union["I2cDevice", "GpioChip", str]]:
    """Finds a part of the world by name: "/dev/i2c-1:0x48" (a device on an
    adapter), "/dev/gpiochip0" (a chip) or a serial peer's name ("modem",
    whose pty path it gives)."""
    from . import GpioChip, I2cDevice, serial_path  # the world's own module, devsim_world

    def find(name: str) -> Union[I2cDevice, GpioChip, str]:
        path, colon, address = name.rpartition(":")
        if colon and path.startswith("/dev/i2c"):
            return I2cDevice(path, int(address, 0))
        if name.startswith("/dev/gpiochip"):
            return GpioChip(name)
        return serial_path(name)
    return find


@pytest.fixture
def devsim_log(devsim_world: types.ModuleType) -> Callable[[Optional[str]], "Log"]:
    """The request log since the test began: ``devsim_log()`` or ``devsim_log(path)``."""
    from . import log  # the world's own module, devsim_world
    return log

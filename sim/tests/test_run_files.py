"""Where a run keeps its files, who may have made them, and what is left
of a run after each way it can end: names planted by another user, world
files another user could have written or that lie about their layout, the
launcher's life windows and signals, its outputs, a look at a live holder
that fails, and a small /dev/shm."""

import ctypes
import fcntl
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import devsim
from launch import RUN, write_model


TESTS = os.path.dirname(os.path.abspath(__file__))
LIBRARY = os.environ.get("DEVSIM_LIBRARY", os.path.join(os.path.dirname(TESTS), "build", "libdevsim.so"))
NOBODY = 65534
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to act as another user and to chown")


def outside_env(**extra):
    """The environment of a process in no world."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "DEVSIM_WORLD")}
    env.update(extra)
    return env


def as_nobody():
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def launch(args, **kw):
    return subprocess.run([RUN] + args, capture_output=True, text=True, timeout=100, **kw)


@pytest.fixture
def shared_folder():
    """A folder every user may write, as /tmp (sticky), that another user can reach."""
    d = tempfile.mkdtemp(prefix="devsim-shared-", dir="/tmp")
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d, ignore_errors=True)


@pytest.mark.arch_independent
@as_root
def test_names_planted_by_another_user_are_never_used_or_written_through(tmp_path, shared_folder):
    victim = tmp_path / "root-only"
    victim.write_bytes(b"secret\n")
    victim.chmod(0o600)
    guarded = tmp_path / "root-only-folder"
    guarded.mkdir(mode=0o700)
    world = os.path.join(shared_folder, "w")
    # Another user plants every name that once went beside the world: symlinks
    # to root's file and folder, and a folder of its own.
    pid = os.fork()
    if pid == 0:  # another user, for real
        try:
            as_nobody()
            os.symlink(str(guarded), world + ".sys")
            os.symlink(str(victim), world + ".models")
            os.symlink(str(victim), world + ".replay")
            os.mkdir(world + ".events")
            os.chmod(world + ".events", 0o777)
            os._exit(0)
        finally:
            os._exit(1)
    assert os.waitpid(pid, 0)[1] == 0
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({"i2c": [{"path": "/dev/i2c-1", "name": "ours"}],
                                  "gpio": [{"path": "/dev/gpiochip0", "lines": 4}]}))
    model = write_model(tmp_path, "m.py", """
        class M:
            def read(self, count):
                return bytes(count)
            def write(self, data):
                pass
        """)
    program = textwrap.dedent("""
        import fcntl, os, sys
        sys.path.insert(0, %r)
        from test_gpio_v2 import info
        from testkit.uapi import I2C_SLAVE
        print(open("/sys/class/i2c-dev/i2c-1/name").read().strip())
        chip = os.open("/dev/gpiochip0", os.O_RDONLY)
        info(chip, 0, watch=True)  # an event descriptor: its FIFO
        bus = os.open("/dev/i2c-1", os.O_RDWR)
        fcntl.ioctl(bus, I2C_SLAVE, 0x48)
        os.write(bus, b"\\x01")
        print(len(os.read(bus, 2)))
        """ % TESTS)
    done = launch(["--world", world, "--config", str(config), "--model", model + ":M@/dev/i2c-1:0x48",
                   "--", sys.executable, "-c", program])
    assert (done.returncode, done.stdout) == (0, "ours\n2\n"), done.stderr
    assert victim.read_bytes() == b"secret\n" and victim.stat().st_mode & 0o777 == 0o600
    assert os.listdir(guarded) == [] and os.listdir(world + ".events") == []
    assert sorted(os.listdir(shared_folder)) == ["w.events", "w.models", "w.replay", "w.sys"]


# (what is done to a fresh world file, what the refusal names)
def _chown(path, folder):
    os.chown(path, NOBODY, -1)


def _chmod_world(path, folder):
    os.chmod(path, 0o666)


def _open_folder(path, folder):
    os.chmod(folder, 0o777)


def _truncate_to(size):
    return lambda path, folder: os.truncate(path, size)


def _put(offset, fmt_value):
    def change(path, folder):
        with open(path, "r+b") as f:
            f.seek(offset)
            f.write(fmt_value)
    return change


def _symlink(path, folder):
    os.rename(path, path + ".real")
    os.symlink(path + ".real", path)


HOSTILE_WORLDS = [
    ("another user's", _chown, "belongs to uid 65534"),
    ("writable by all", _chmod_world, "other users may write it (mode 0666)"),
    ("in an open folder", _open_folder, "is not private to this user"),
    ("cut to a header", _truncate_to(4096), "less than its file_size"),
    ("cut inside the header", _truncate_to(100), "too few for a world's header"),
    ("of another version", _put(8, (99).to_bytes(4, "little")), "version is 99"),
    ("its log outside the file", _put(32, (1 << 40).to_bytes(8, "little")), "log_offset is 1099511627776"),
    ("of another magic", _put(0, b"notworld"), "magic"),
    ("a symbolic link", _symlink, "symbolic link"),
]


@as_root
def test_a_world_another_user_could_have_written_or_that_lies_is_refused_by_name(tmp_path):
    # The worlds are made by a process outside this run (making one moves a
    # process into it), then spoiled each in its own way.
    made = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, sys, tempfile
        from devsim import _native
        for i in range(int(sys.argv[2])):
            folder = tempfile.mkdtemp(dir=sys.argv[1])
            _native.create_world(os.path.join(folder, "world"))
            print(folder)
        """), str(tmp_path), str(len(HOSTILE_WORLDS))],
        capture_output=True, text=True, env=outside_env(), timeout=60)
    assert made.returncode == 0, made.stderr
    folders = made.stdout.split()
    paths = [os.path.join(folder, "world") for folder in folders]
    for (_, spoil, _), path, folder in zip(HOSTILE_WORLDS, paths, folders):
        spoil(path, folder)
    # devsim.attach, in a process outside any run: an OSError naming the file.
    tried = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import json, os, sys, devsim
        devsim.loaded()  # the library loaded: its descriptors are there before
        out = []
        before = sorted(os.listdir("/proc/self/fd"))
        for path in sys.argv[1:]:
            try:
                devsim.attach(path, timeout=0)
                out.append("attached")
            except OSError as e:
                out.append(str(e))
        print(json.dumps([out, sorted(os.listdir("/proc/self/fd")) == before]))
        """)] + paths, capture_output=True, text=True, env=outside_env(), timeout=60)
    assert tried.returncode == 0, tried.stderr
    refusals, no_leak = json.loads(tried.stdout)
    assert no_leak
    for (case, _, names), path, refusal in zip(HOSTILE_WORLDS, paths, refusals):
        assert path in refusal and names in refusal, (case, refusal)
    # A preloaded program given the world in $DEVSIM_WORLD: it ends with
    # status 2 and the same message, never by SIGBUS or SIGSEGV.
    # (A few of them: each is a process start, dear under emulation.)
    for (case, _, names), path in list(zip(HOSTILE_WORLDS, paths))[::3]:
        ran = subprocess.run([sys.executable, "-c", "pass"], capture_output=True, text=True, timeout=60,
                             env=outside_env(LD_PRELOAD=LIBRARY, DEVSIM_WORLD=path))
        assert ran.returncode == 2 and path in ran.stderr and names in ran.stderr, (case, ran)


@pytest.mark.arch_independent
def test_a_world_is_made_only_in_a_private_folder(tmp_path):
    open_folder = tmp_path / "open"
    open_folder.mkdir()
    open_folder.chmod(0o755)
    made = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        from devsim import _native
        _native.load_library()
        before = sorted(os.listdir("/proc/self/fd"))
        try:
            _native.create_world(sys.argv[1])
        except OSError as e:
            print(e)
        print(sorted(os.listdir("/proc/self/fd")) == before)
        """), str(open_folder / "world")], capture_output=True, text=True, env=outside_env(), timeout=60)
    assert "is not a private folder of this run" in made.stdout and made.stdout.endswith("True\n"), made
    assert os.listdir(open_folder) == []


def children_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def wait_gone(pid):
    """Waits until `pid` has exited (a zombie counts); the test's time limit
    ends a wait that never ends."""
    if hasattr(os, "pidfd_open"):
        try:
            pidfd = os.pidfd_open(pid)
        except ProcessLookupError:
            return
        try:
            select.select([pidfd], [], [])
        finally:
            os.close(pidfd)
        return
    while True:  # Python 3.8: no pidfd_open
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rpartition(")")[2].split()[0] in "ZX":
                    return
        except OSError:
            return
        os.sched_yield()


def wait_empty(folder):
    """Waits until `folder` is empty, as a killed launcher's cleaner leaves
    it: inotify from the C library, the standard library has none."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC)
    assert fd >= 0
    try:
        IN_DELETE, IN_MOVED_FROM = 0x200, 0x40
        assert libc.inotify_add_watch(fd, os.fsencode(folder), IN_DELETE | IN_MOVED_FROM) >= 0
        while os.listdir(folder):
            os.read(fd, 4096)
    finally:
        os.close(fd)


def pids_of_group_left(pgid):
    left = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] != "Z":
                left.append(int(entry))
    return left


FORKING_MODEL = """
    import os, signal, time
    class M:
        def read(self, count):
            return bytes(count)
        def write(self, data):
            # What the model forks must end with the run.
            pid = os.fork()
            if pid == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                while True:
                    time.sleep(3600)
            open(%r, "w").write("%%d %%d" %% (pid, os.getpgid(0)))
    """


NATIVE_LAUNCHER = os.path.join(os.path.dirname(TESTS), "build", "devsim-launch")


def python_launcher_run(tmp_path):
    """A run the Python launcher makes (a model's, which the native launcher
    hands over): its arguments, its environment (the test's world kept) and
    the helpers it starts, the cleaner and the model process."""
    model = write_model(tmp_path, "m.py", FORKING_MODEL % str(tmp_path / "forked"))
    return ["--model", model + ":M@/dev/i2c-1:0x48"], dict(os.environ), 2


def native_launcher_run(tmp_path):
    """A run the native launcher makes itself: a configuration of devices,
    outside the test's world, and a Python that does not exist, so that a run
    handed over would fail; its one helper is the cleaner."""
    config = tmp_path / "devices.json"
    config.write_text(json.dumps({
        "i2c": [{"path": "/dev/i2c-3", "devices": [{"address": 0x50, "memory": 64}]}],
        "gpio": [{"path": "/dev/gpiochip0", "lines": 4, "hogs": {"3": {"name": "reset", "direction": "output-high"}}}],
        "trace": ["/dev/null"], "fail": [{"path": "/dev/zero", "request": "open", "errno": "EBUSY"}]}))
    return ["--config", str(config)], outside_env(DEVSIM_PYTHON=str(tmp_path / "no-python")), 1


@pytest.mark.arch_independent
@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGKILL],
                         ids=lambda s: signal.Signals(s).name)
@pytest.mark.parametrize("launcher", [
    pytest.param(python_launcher_run, id="python"),
    pytest.param(native_launcher_run, id="native", marks=pytest.mark.skipif(
        not os.access(NATIVE_LAUNCHER, os.X_OK), reason="sim/build has no native launcher")),
])
def test_a_launcher_ended_after_the_world_is_made_leaves_nothing(tmp_path, launcher, how):
    if not os.path.exists("/proc/self/task/%d/children" % os.getpid()):
        pytest.skip("the kernel does not list a process's children (CONFIG_PROC_CHILDREN)")
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700)
    # The command is a FIFO with an execute bit: the launcher reads it (to
    # see whether it is statically linked) once the world and its helpers
    # are made, and waits there for this test to open it.
    command = tmp_path / "command"
    os.mkfifo(command)
    command.chmod(0o700)
    args, env, helpers_started = launcher(tmp_path)
    process = subprocess.Popen([RUN] + args + ["--", str(command)], env=dict(env, DEVSIM_WORLD_DIR=str(worlds)),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        writer = os.open(command, os.O_WRONLY)  # the launcher is in the window now
        helpers = children_of(process.pid)
        assert len(helpers) == helpers_started and len(os.listdir(worlds)) == 1
        process.send_signal(how)
        _, err = process.communicate(timeout=60)
        os.close(writer)
        assert process.returncode == -how and err == b"", err
        for pid in helpers:
            wait_gone(pid)
        wait_empty(str(worlds))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.arch_independent
@pytest.mark.parametrize("ending", ["end", "SIGKILL"])
def test_what_a_model_forks_ends_with_the_run(tmp_path, ending):
    worlds = tmp_path / "worlds"
    worlds.mkdir(mode=0o700)
    told = tmp_path / "forked"
    model = write_model(tmp_path, "m.py", FORKING_MODEL % str(told))
    program = textwrap.dedent("""
        import fcntl, os, sys
        from testkit.uapi import I2C_SLAVE
        bus = os.open("/dev/i2c-1", os.O_RDWR)
        fcntl.ioctl(bus, I2C_SLAVE, 0x48)
        os.write(bus, b"\\x01")
        if sys.argv[1] == "SIGKILL":
            os.kill(os.getppid(), 9)
        """)
    done = launch(["--model", model + ":M@/dev/i2c-1:0x48", "--", sys.executable, "-c", program, ending],
                  env=dict(os.environ, DEVSIM_WORLD_DIR=str(worlds)))
    assert done.returncode == (0 if ending == "end" else -signal.SIGKILL), done.stderr
    group = int(told.read_text().split()[1])
    # The run is over once its folder has gone: when the launcher returns, or
    # when the cleaner is done after a killed launcher. By then the model's
    # process group, with the forked child in it, has ended whole.
    if ending == "SIGKILL":
        wait_empty(str(worlds))
    assert os.listdir(worlds) == []
    assert pids_of_group_left(group) == []


OUTPUT_CASES = [
    # (options, what must be in the way, status, stderr names)
    (["--record", "{d}/rec"], {"rec.all": "kept\n"}, 0, None),
    (["--record", "{d}/missing/rec"], {}, 2, "cannot write the recording to {d}/missing/rec"),
    (["--log-file", "{d}/missing/log"], {}, 2, "cannot write the log to {d}/missing/log"),
    (["--log-file", "{d}/log", "--config", "{d}/c.json"], {"log": "old\n", "c.json": '{"trace": ["/dev/null"]}'},
     0, None),
]


@pytest.mark.arch_independent
@pytest.mark.parametrize("options,there,status,names", OUTPUT_CASES, ids=["record.all", "record-folder",
                                                                          "log-folder", "log-replaced"])
def test_outputs_are_opened_before_the_command_and_spare_their_neighbours(tmp_path, options, there, status,
                                                                          names):
    d = str(tmp_path)
    for name, text in there.items():
        (tmp_path / name).write_text(text)
    marker = tmp_path / "ran"
    options = [o.format(d=d) for o in options]
    done = launch(options + ["--record-path", "/dev/null"] * ("--record" in options) +
                  ["--", sys.executable, "-c", "open(%r, 'w').close(); open('/dev/null').close()" % str(marker)])
    assert done.returncode == status, done.stderr
    if names:
        assert names.format(d=d) in done.stderr and not marker.exists()
    else:
        written = tmp_path / os.path.basename(options[1])
        assert marker.exists() and "/dev/null" in written.read_text()
        for name, text in there.items():
            if name != os.path.basename(options[1]):
                assert (tmp_path / name).read_text() == text
    assert not [n for n in os.listdir(d) if n.endswith(".part")]


@pytest.mark.arch_independent
def test_a_line_whose_holder_cannot_be_looked_at_stays_held(tmp_path):
    """A process at its descriptor limit cannot read /proc: the stopped,
    live holder keeps its line."""
    devsim.gpio_chip("/dev/gpiochip0", 4)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, sys
        sys.path.insert(0, %r)
        from test_gpio import request
        from testkit.uapi import REQ_OUTPUT
        chip = os.open("/dev/gpiochip0", os.O_RDONLY)
        handle = request(chip, [1], REQ_OUTPUT, label=b"holder")
        print("held", flush=True)
        os.kill(os.getpid(), 19)  # SIGSTOP
        """ % TESTS)], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        looker = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import os, resource, sys
            sys.path.insert(0, %r)
            from test_gpio import line_info
            chip = os.open("/dev/gpiochip0", os.O_RDONLY)
            spare = []
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
            try:
                while True:
                    spare.append(os.dup(0))
            except OSError:
                pass
            print(line_info(chip, 1).consumer.decode())
            """ % TESTS)], capture_output=True, text=True, timeout=60)
        assert looker.stdout == "holder\n", looker.stderr
        with open("/dev/gpiochip0", "rb") as chip:
            from test_gpio import line_info
            assert line_info(chip.fileno(), 1).consumer == b"holder"
    finally:
        holder.kill()
        holder.wait()


def can_mount_tmpfs():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"],
                           capture_output=True, timeout=60)
    return probe.returncode == 0


@pytest.mark.arch_independent
@pytest.mark.skipif(not can_mount_tmpfs(), reason="cannot mount a tmpfs in a mount namespace of its own")
def test_a_small_dev_shm_is_passed_over_or_refused_never_a_sigbus(tmp_path):
    small = tmp_path / "small"
    small.mkdir(mode=0o700)
    # A program that logs more than the small folder holds.
    program = ("import os\nfd = os.open('/dev/null', os.O_RDONLY)\n"
               "for _ in range(100000):\n    os.read(fd, 1)\nprint('done')\n")
    script = textwrap.dedent("""
        mount -t tmpfs -o size=4m,mode=0700 tmpfs {small} || exit 99
        DEVSIM_WORLD_DIR={small} {run} --log keep=200000 -- {py} -c "$0" &&
        {run} --config {cfg} --world {small}/w -- {py} -c "$0"
        echo "status $?"
        ls -A {small}
        """).format(small=small, run=RUN, py=sys.executable, cfg=tmp_path / "c.json")
    (tmp_path / "c.json").write_text(json.dumps({"trace": ["/dev/null"]}))
    env = dict(os.environ)
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, program], capture_output=True, text=True,
                          timeout=100, env=env)
    assert done.returncode == 0, done.stderr
    # The first run is not in the small folder, says so, and ends well; the
    # second cannot be elsewhere and is refused before it starts.
    assert done.stdout == "done\nstatus 2\n", (done.stdout, done.stderr)
    assert "the world is not in %s: it has 3 MiB free, less than the 140 MiB" % small in done.stderr
    assert "no folder can hold the world: %s: it has 3 MiB free" % small in done.stderr


FUTEX = {"x86_64": 202, "aarch64": 98, "armv7l": 240, "armv6l": 240, "i686": 240}


def context_switches(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(next(line for line in f if line.startswith("voluntary_ctxt_switches")).split()[1])


def in_futex_wait(pid):
    with open("/proc/%d/syscall" % pid) as f:
        return f.read().split()[0] == str(FUTEX[os.uname().machine])


@pytest.mark.arch_independent
@pytest.mark.skipif(os.uname().machine not in FUTEX or not os.path.exists("/proc/self/syscall"),
                    reason="no /proc/PID/syscall, or a machine whose futex number this test does not know")
def test_a_lock_whose_holder_cannot_be_looked_at_is_not_taken_over(tmp_path):
    """A waiter at its descriptor limit cannot read /proc: it keeps waiting
    for the stopped, live holder instead of taking the lock from it."""
    folder = tempfile.mkdtemp(dir=str(tmp_path))
    world = os.path.join(folder, "world")
    made = subprocess.run([sys.executable, "-c", "import sys, devsim\nfrom devsim import _native\n"
                           "_native.create_world(sys.argv[1])\ndevsim.gpio_chip('/dev/gpiochip0', 2)", world],
                          capture_output=True, text=True, env=outside_env(), timeout=60)
    assert made.returncode == 0, made.stderr
    holder = subprocess.Popen(["sleep", "1000"], env=outside_env())
    holder.send_signal(signal.SIGSTOP)
    waiter = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import os, resource, sys
        sys.path.insert(0, %r)
        from test_gpio import line_info
        chip = os.open("/dev/gpiochip0", os.O_RDONLY)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        spare = []
        try:
            while True:
                spare.append(os.dup(2))
        except OSError:
            pass
        print("full", flush=True)
        os.read(0, 1)
        line_info(chip, 0)
        print("took it", flush=True)
        """ % TESTS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=outside_env(LD_PRELOAD=LIBRARY, DEVSIM_WORLD=world))
    try:
        assert waiter.stdout.readline() == "full\n"
        import mmap
        with open(world, "r+b") as f, mmap.mmap(f.fileno(), 4096) as header:
            header[48:52] = holder.pid.to_bytes(4, sys.byteorder)  # the lock word: held by `holder`
        waiter.stdin.write("x")
        waiter.stdin.flush()
        pidfd = os.pidfd_open(waiter.pid)
        try:
            # Asleep on the lock, then woken to look at the holder and asleep
            # again twice over: a waiter that took the lock would have ended.
            while not in_futex_wait(waiter.pid):
                assert not select.select([pidfd], [], [], 0.01)[0], "the waiter ended"
            seen = context_switches(waiter.pid)
            while context_switches(waiter.pid) < seen + 3:
                assert not select.select([pidfd], [], [], 0.01)[0], waiter.stdout.read()
        finally:
            os.close(pidfd)
    finally:
        for p in (waiter, holder):
            p.kill()
            p.wait()


@pytest.mark.arch_independent
def test_a_world_is_not_put_where_other_users_could_move_it(tmp_path):
    """A folder all may write and without the sticky bit lets another user
    rename what is in it: the world is not made there."""
    open_folder = tmp_path / "open"
    open_folder.mkdir()
    open_folder.chmod(0o777)
    marker = tmp_path / "ran"
    done = launch(["--world", str(open_folder / "w"), "--", sys.executable, "-c",
                   "open(%r, 'w').close()" % str(marker)])
    assert done.returncode == 2 and not marker.exists()
    assert "%s: other users may write it and it is not sticky (mode 0777)" % open_folder in done.stderr
    assert os.listdir(open_folder) == []

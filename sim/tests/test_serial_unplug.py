"""A serial peer's adapter pulled out and plugged back (devsim.unplug and
plug, from the program's side or from the peer's own model): the files open
at the pull are hung up and answer as the kernel's hung-up tty does, the
device path has gone until the adapter is plugged back, and then opens on a
fresh line. With it, what the tty layer does with the modem lines: a
TIOCMIWAIT waits for a change of the lines it names (with the world let go,
so that the change can come from this very process), and a HUPCL line drops
DTR and RTS at its last close."""

import json
import os
import select
import textwrap

from launch import run_program, write_model

PROGRAM = textwrap.dedent("""
    import errno, fcntl, json, os, select, struct, sys, termios, threading, tty, devsim

    TIOCGICOUNT = 0x545D
    def out(**result):
        print(json.dumps(result), flush=True)
    def line_open(path):
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        return fd
    def answer(call):
        try:
            result = call()
        except OSError as e:
            return errno.errorcode[e.errno] if e.errno else str(e)
        except termios.error as e:
            return errno.errorcode[e.args[0]]
        return result.decode() if isinstance(result, bytes) else result
    def modem(fd, request=termios.TIOCMGET, bits=0):
        return struct.unpack("i", fcntl.ioctl(fd, request, struct.pack("i", bits)))[0]
    def waiter(fd, mask):
        # TIOCMIWAIT in a thread of its own: its answer, when it comes.
        done = {}
        def wait():
            done["answer"] = answer(lambda: fcntl.ioctl(fd, termios.TIOCMIWAIT, mask))
        t = threading.Thread(target=wait)
        t.start()
        return t, done
    def until_woken(t, change, back):
        # A change made before the waiter is in its wait is not one it waits
        # for (nor is it on a kernel): made again until the waiter has woken,
        # ending with the line changed.
        change()
        while t.join(0.05) or t.is_alive():
            back()
            change()
    def ask(fd, data, size):
        os.write(fd, data)
        got = b""
        while len(got) < size:
            got += os.read(fd, size)
        return got.decode()

    # --- the adapter pulled out under an open file ---
    first = devsim.serial_path("usb")
    fd = line_open("/dev/ttyUSB0")
    other = line_open("/dev/ttyUSB0")  # stays open across the plug
    out(case="echo", got=ask(fd, b"x", 1))
    reading = {}
    reader = threading.Thread(target=lambda: reading.update(got=answer(lambda: os.read(fd, 10))))
    reader.start()  # waits in the kernel (or finds the pull when it gets there)
    lines_wait, lines_done = waiter(other, termios.TIOCM_CTS)
    out(case="unplug", first=devsim.unplug("usb"), again=devsim.unplug("usb"))
    reader.join()
    lines_wait.join()
    p = select.poll()
    p.register(fd, select.POLLIN | select.POLLOUT)
    out(case="hung up", blocked_read=reading["got"], modem_wait=lines_done["answer"],
        read=answer(lambda: os.read(fd, 10)), write=answer(lambda: os.write(fd, b"lost")),
        poll=p.poll(0)[0][1], tiocmget=answer(lambda: modem(fd)),
        tcgetattr=answer(lambda: termios.tcgetattr(fd)),
        fionread=answer(lambda: fcntl.ioctl(fd, termios.FIONREAD, b"1234")),
        tiocspgrp=answer(lambda: fcntl.ioctl(fd, termios.TIOCSPGRP, struct.pack("i", os.getpgrp()))),
        close=answer(lambda: os.close(fd)))
    out(case="gone", open=answer(lambda: os.open("/dev/ttyUSB0", os.O_RDWR | os.O_NOCTTY)),
        stat=answer(lambda: os.stat("/dev/ttyUSB0").st_mode),
        listed="ttyUSB0" in os.listdir("/dev"), plugged=devsim.serial_line("usb")["plugged"])

    # --- plugged back: a fresh line; the file of before stays hung up ---
    out(case="plug", first=devsim.plug("usb"), again=devsim.plug("usb"))
    fresh = devsim.serial_line("usb")
    fd = line_open("/dev/ttyUSB0")
    by_first = line_open(first)  # the pty of $DEVSIM_SERIAL_USB opens the line where it is now
    out(case="plugged", new_pty=devsim.serial_path("usb") != first, listed="ttyUSB0" in os.listdir("/dev"),
        by_first=ask(by_first, b"1", 1),
        speed_before_open=fresh["speed"], dtr_before_open=fresh["dtr"], dtr=devsim.serial_line("usb")["dtr"],
        counts=list(struct.unpack("20i", fcntl.ioctl(fd, TIOCGICOUNT, bytes(80)))[:4]),
        echo=ask(fd, b"back", 4), old_write=answer(lambda: os.write(other, b"x")))
    os.close(other)
    os.close(by_first)

    # --- TIOCMIWAIT: woken by a change of a line it names, from this process ---
    t, done = waiter(fd, termios.TIOCM_DSR)
    second = line_open("/dev/ttyUSB0")
    until_woken(t, lambda: modem(second, termios.TIOCMBIC, termios.TIOCM_DTR),  # the plug's DTR drives DSR
                lambda: modem(second, termios.TIOCMBIS, termios.TIOCM_DTR))
    meter = line_open(devsim.serial_path("meter"))
    t2, done2 = waiter(meter, termios.TIOCM_CTS | termios.TIOCM_RNG)
    until_woken(t2, lambda: devsim.serial_lines("meter", cts=True), lambda: devsim.serial_lines("meter", cts=False))
    out(case="modem wait", loopback=done["answer"], far_end=done2["answer"])

    # --- HUPCL: the last close drops DTR and RTS ---
    modem(second, termios.TIOCMBIS, termios.TIOCM_DTR)
    os.close(second)
    kept = devsim.serial_line("usb")
    os.close(fd)
    dropped = devsim.serial_line("usb")
    fd = line_open("/dev/ttyUSB0")
    mode = termios.tcgetattr(fd)
    had_hupcl = bool(mode[2] & termios.HUPCL)
    mode[2] &= ~termios.HUPCL
    termios.tcsetattr(fd, termios.TCSANOW, mode)
    os.close(fd)
    no_hupcl = devsim.serial_line("usb")
    os.close(meter)
    out(case="hupcl", not_last=[kept["dtr"], kept["rts"]], last=[dropped[k] for k in ("dtr", "rts", "cts", "dsr")],
        default_hupcl=had_hupcl, without=[no_hupcl["dtr"], no_hupcl["rts"]],
        heard=ask(line_open(devsim.serial_path("meter")), b"?", 2))

    # --- the peer's model pulls its own adapter out ---
    meter = line_open(devsim.serial_path("meter"))
    os.write(meter, b"pull")
    out(case="model unplugs", read=answer(lambda: os.read(meter, 10)), plugged=devsim.serial_line("meter")["plugged"])
    os.close(meter)
    devsim.plug("meter")
    # Opened as it is (tty.setraw's TCSAFLUSH would drop the greeting): the
    # line the peer plugged back is raw already.
    meter = os.open(devsim.serial_path("meter"), os.O_RDWR | os.O_NOCTTY)
    out(case="model plugged back", greeting=ask(meter, b"", 3), got=ask(meter, b"?", 2))

    # --- what is not a peer's line; nothing left open by the asking ---
    held = sorted(os.listdir("/proc/self/fd"))
    try:
        devsim.unplug("nosuch")
        unknown = "no error"
    except LookupError:
        unknown = "LookupError"
    devsim.unplug("usb")
    devsim.plug("usb")
    out(case="errors", unknown=unknown, leaked=sorted(set(os.listdir("/proc/self/fd")) - set(held)))

    # --- reset() plugs an unplugged adapter back ---
    devsim.unplug("usb")
    devsim.reset()
    fd = line_open("/dev/ttyUSB0")
    out(case="reset", plugged=devsim.serial_line("usb")["plugged"], echo=ask(fd, b"r", 1))
""")

MODEL = """
    import devsim

    class Meter:
        def __init__(self):
            self.heard = []

        def received(self, data):
            if data == b"pull":
                devsim.unplug("meter")
                return b"never sent"
            if data == b"?":  # what lines_changed heard last, as two digits
                return ("%d%d" % self.heard[-1]).encode() if self.heard else b"--"

        def lines_changed(self, dtr, rts):
            self.heard.append((dtr, rts))

        def unplugged(self):
            self.unplugs = getattr(self, "unplugs", 0) + 1

        def plugged(self):  # a greeting on the fresh line, with the pulls so far
            return b"HI%d" % self.unplugs
"""

POLL_HUNG_UP = select.POLLIN | select.POLLOUT | select.POLLERR | select.POLLHUP


def test_unplug_and_plug_back(tmp_path):
    model = write_model(tmp_path, "meter.py", MODEL)
    done = run_program(tmp_path, PROGRAM, [],
                       config={"serial": [{"name": "usb", "path": "/dev/ttyUSB0", "loopback": True}]},
                       models=[model + ":Meter@serial:meter"])
    assert done.returncode == 0, done.stderr
    results = {r.pop("case"): r for r in map(json.loads, done.stdout.splitlines())}
    assert results["echo"] == {"got": "x"}
    assert results["unplug"] == {"first": True, "again": False}
    # The kernel's hung-up tty: reads end, writes and ioctls fail with EIO
    # (TIOCSPGRP with ENOTTY), poll says everything at once; close is fine.
    assert results["hung up"] == {
        "blocked_read": "", "modem_wait": "EIO", "read": "", "write": "EIO", "poll": POLL_HUNG_UP,
        "tiocmget": "EIO", "tcgetattr": "EIO", "fionread": "EIO", "tiocspgrp": "ENOTTY", "close": None}
    assert results["gone"] == {"open": "ENOENT", "stat": "ENOENT", "listed": False, "plugged": False}
    assert results["plug"] == {"first": True, "again": False}
    assert results["plugged"] == {
        "new_pty": True, "listed": True, "by_first": "1", "speed_before_open": None, "dtr_before_open": False, "dtr": True,
        "counts": [1, 1, 0, 1],  # the open raised DTR and RTS, the plug's CTS, DSR and CD followed
        "echo": "back", "old_write": "EIO"}
    assert results["modem wait"] == {"loopback": 0, "far_end": 0}
    assert results["hupcl"] == {
        "not_last": [True, True], "last": [False, False, False, False], "default_hupcl": True,
        "without": [True, True], "heard": "00"}
    assert results["model unplugs"] == {"read": "", "plugged": False}
    assert results["model plugged back"] == {"greeting": "HI1", "got": "00"}
    assert results["errors"] == {"unknown": "LookupError", "leaked": []}
    assert results["reset"] == {"plugged": True, "echo": "r"}


# A signal with a handler stops a TIOCMIWAIT: EINTR without SA_RESTART (the
# world's lock let go: the next requests are served), the wait carried on
# with it. The signal is sent once the waiter sleeps in its wait; with
# SA_RESTART the line changes once the handler has run and the waiter
# sleeps again, so only a wait that went on sees the change.
SIGNALLED = textwrap.dedent("""
    import errno, fcntl, json, os, signal, struct, sys, termios, threading, time, devsim
    sys.path.insert(0, sys.argv[1])
    from thread_waits import sleeping

    heard = []
    signal.signal(signal.SIGUSR1, lambda signum, frame: heard.append(signum))
    fd = os.open(devsim.serial_path("meter"), os.O_RDWR | os.O_NOCTTY)

    def tiocmget():
        try:
            return struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, struct.pack("i", 0)))[0] & termios.TIOCM_CTS
        except OSError as e:
            return errno.errorcode[e.errno]

    for case, restart in (("interrupted", False), ("restarted", True)):
        signal.siginterrupt(signal.SIGUSR1, not restart)
        devsim.serial_lines("meter", cts=False)
        done, started = {}, threading.Event()
        def wait():
            started.set()
            try:
                done["answer"] = fcntl.ioctl(fd, termios.TIOCMIWAIT, termios.TIOCM_CTS)
            except OSError as e:
                done["answer"] = errno.errorcode[e.errno]
        t = threading.Thread(target=wait)
        t.start()
        started.wait()
        asleep = sleeping(t)
        del heard[:]
        signal.pthread_kill(t.ident, signal.SIGUSR1)
        while not heard:  # the handler runs here once the waiter took the signal
            time.sleep(0.001)
        if restart:
            still = sleeping(t)
            devsim.serial_lines("meter", cts=True)
        else:
            t.join()
            still = t.is_alive()
        t.join()
        print(json.dumps({"case": case, "asleep": asleep, "waiting_after_signal": still,
                          "answer": done.get("answer"), "tiocmget": tiocmget(),
                          "line": devsim.serial_line("meter")["cts"]}), flush=True)
    os.close(fd)
""")


def test_a_signal_interrupts_or_restarts_a_modem_wait(tmp_path):
    done = run_program(tmp_path, SIGNALLED, [os.path.dirname(os.path.abspath(__file__))],
                       config={"serial": [{"name": "meter", "script": [{"expect": "?", "send": "!"}]}]})
    assert done.returncode == 0, done.stderr
    results = {r.pop("case"): r for r in map(json.loads, done.stdout.splitlines())}
    assert results == {
        "interrupted": {"asleep": True, "waiting_after_signal": False, "answer": "EINTR", "tiocmget": 0,
                        "line": False},
        "restarted": {"asleep": True, "waiting_after_signal": True, "answer": 0, "tiocmget": 32, "line": True}}

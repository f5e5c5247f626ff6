"""A serial peer's line answers as a UART's tty: the settings the program
gives are kept and read back as given (a bare pty forces 8 data bits and no
parity), the modem lines and their counts are there, and the stock loopback
plug wires RTS to CTS and DTR to DSR and CD, as the checks a serial
library runs against a loopback plug expect."""

import json
import textwrap

import pytest

import devsim

from launch import run_program, write_model

# The program's helpers: settings by tcsetattr, lines by TIOCM*, counts by
# TIOCGICOUNT; every result is printed as one JSON object.
HELPERS = textwrap.dedent("""
    import fcntl, json, os, select, struct, sys, termios, tty, devsim
    fd = os.open(devsim.serial_path(sys.argv[1]), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    TIOCGICOUNT, CMSPAR = 0x545D, 0o10000000000
    SIZES = {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}
    PARITY = {"none": 0, "even": termios.PARENB, "odd": termios.PARENB | termios.PARODD,
              "mark": termios.PARENB | termios.PARODD | CMSPAR, "space": termios.PARENB | CMSPAR}
    FRAMING = termios.CSIZE | termios.PARENB | termios.PARODD | CMSPAR | termios.CSTOPB | termios.CRTSCTS
    def framing(bits, parity, stop, rtscts):
        return SIZES[bits] | PARITY[parity] | (termios.CSTOPB if stop == 2 else 0) | \\
            (termios.CRTSCTS if rtscts else 0)
    def set_framing(flags):
        a = termios.tcgetattr(fd)
        a[2] = (a[2] & ~FRAMING) | flags
        termios.tcsetattr(fd, termios.TCSANOW, a)
    def modem(request=termios.TIOCMGET, bits=0):
        return struct.unpack("i", fcntl.ioctl(fd, request, struct.pack("i", bits)))[0]
    def counts():
        return list(struct.unpack("20i", fcntl.ioctl(fd, TIOCGICOUNT, bytes(80)))[:4])
    def waiting():
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, struct.pack("i", 0)))[0]
    def out(**result):
        print(json.dumps(result), flush=True)
""")

FRAMINGS = [[5, "none", 1, False], [6, "even", 2, False], [7, "even", 1, False], [7, "odd", 2, True],
            [8, "mark", 1, False], [8, "space", 2, True], [8, "none", 1, False]]

LOOPBACK = HELPERS + textwrap.dedent("""
    # Each framing, read back by tcgetattr, and as the far end sees it.
    for bits, parity, stop, rtscts in json.loads(sys.argv[2]):
        set_framing(framing(bits, parity, stop, rtscts))
        seen = devsim.serial_line(sys.argv[1])
        out(case="framing", want=[bits, parity, stop, rtscts],
            read_back=termios.tcgetattr(fd)[2] & FRAMING == framing(bits, parity, stop, rtscts),
            far_end=[seen["data_bits"], seen["parity"], seen["stop_bits"], seen["rtscts"]])
    # The lines: what the open raised, then each change and its loop.
    out(case="opened", lines=modem(), counts=counts())
    for request, bits in [("TIOCMBIC", termios.TIOCM_RTS), ("TIOCMBIC", termios.TIOCM_DTR),
                          ("TIOCMBIS", termios.TIOCM_DTR), ("TIOCMSET", termios.TIOCM_RTS),
                          ("TIOCMSET", termios.TIOCM_CTS | termios.TIOCM_DSR)]:
        modem(getattr(termios, request), bits)
        out(case=request, bits=bits, lines=modem(), counts=counts())
    # Bytes come back; a flush of the input drops what came.
    os.write(fd, b"loop")
    got = b""
    while len(got) < 4:
        got += os.read(fd, 4)
    os.write(fd, b"dropped")
    while waiting() < 7:
        select.select([fd], [], [], 1)
    termios.tcflush(fd, termios.TCIFLUSH)
    dropped_left = waiting()
    termios.tcsendbreak(fd, 0)
    termios.tcdrain(fd)
    out(case="bytes", echoed=got.decode(), after_flush=dropped_left, breaks=devsim.serial_line(sys.argv[1])["breaks"])
""")

CTS, DSR, CD, RI, DTR, RTS = 0x020, 0x100, 0x040, 0x080, 0x002, 0x004




def loopback_results(tmp_path):
    done = run_program(tmp_path, LOOPBACK, ["plug", json.dumps(FRAMINGS)],
                       config={"serial": [{"name": "plug", "loopback": True}]})
    assert done.returncode == 0, done.stderr
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_the_loopback_plug(tmp_path):
    results = loopback_results(tmp_path)
    framings = [r for r in results if r["case"] == "framing"]
    assert [r["want"] for r in framings] == FRAMINGS
    for r in framings:
        assert r["read_back"] and r["far_end"] == r["want"], r
    lines = {r["case"] + ("" if "bits" not in r else ":%d" % r["bits"]): (r["lines"], r["counts"])
             for r in results if "lines" in r}
    # Counts are CTS, DSR, RI, CD changes; the open raised DTR and RTS.
    assert lines == {
        "opened": (DTR | RTS | CTS | DSR | CD, [1, 1, 0, 1]),
        "TIOCMBIC:%d" % RTS: (DTR | DSR | CD, [2, 1, 0, 1]),
        "TIOCMBIC:%d" % DTR: (0, [2, 2, 0, 2]),
        "TIOCMBIS:%d" % DTR: (DTR | DSR | CD, [2, 3, 0, 3]),
        "TIOCMSET:%d" % RTS: (RTS | CTS, [3, 4, 0, 4]),
        # The far end's lines are not the program's to set.
        "TIOCMSET:%d" % (CTS | DSR): (0, [4, 4, 0, 4]),
    }
    assert results[-1] == {"case": "bytes", "echoed": "loop", "after_flush": 0, "breaks": 1}


MODEM = HELPERS + textwrap.dedent("""
    set_framing(framing(7, "even", 1, False))
    modem(termios.TIOCMBIC, termios.TIOCM_DTR)
    def ask(command):
        os.write(fd, command)
        got = b""
        while not got.endswith(b"\\n"):
            got += os.read(fd, 64)
        return got.decode().strip()
    out(settings=json.loads(ask(b"?")), ring=ask(b"R"), lines=modem(), counts=counts())
""")

MODEM_MODEL = """
    import json
    import devsim

    class Modem:
        def received(self, data):
            if data == b"?":  # the line as the program set it
                line = devsim.serial_line("modem")
                return json.dumps([line[k] for k in ("data_bits", "parity", "stop_bits", "dtr", "rts")]).encode() + b"\\n"
            if data == b"R":  # a call comes in: carrier and ring
                devsim.serial_lines("modem", cd=True, ri=True)
                return b"RING\\n"
"""


def test_a_model_sees_the_programs_settings_and_lines_and_sets_its_own(tmp_path):
    model = write_model(tmp_path, "modem.py", MODEM_MODEL)
    done = run_program(tmp_path, MODEM, ["modem"], models=[model + ":Modem@serial:modem"])
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "settings": [7, "even", 1, False, True], "ring": "RING",
        # Set before the answer went out: the program sees them when it has it.
        "lines": RTS | CD | RI, "counts": [0, 0, 0, 1]}


@pytest.mark.parametrize("line, levels, error", [
    ("/dev/no-such-line", {"cts": True}, LookupError),
    ("no_such_peer", {"cts": True}, LookupError),
    ("/dev/no-such-line", {"dtr": True}, ValueError),  # the program's line, not the far end's
])
def test_setting_the_far_lines_of_what_is_no_line_is_refused(line, levels, error):
    with pytest.raises(error):
        devsim.serial_lines(line, **levels)


HEARING = HELPERS + textwrap.dedent("""
    a = termios.tcgetattr(fd)
    a[4] = a[5] = termios.B9600
    termios.tcsetattr(fd, termios.TCSANOW, a)
    set_framing(framing(7, "odd", 2, True))
    set_framing(framing(7, "odd", 2, True))  # the same again: nothing to tell
    modem(termios.TIOCMBIC, termios.TIOCM_DTR)
    modem(termios.TIOCMBIC, termios.TIOCM_DTR)  # already down
    modem(termios.TIOCMSET, termios.TIOCM_DTR | termios.TIOCM_RTS)
    termios.tcsendbreak(fd, 0)
    os.write(fd, b"?")
    got = b""
    while not got.endswith(b"END\\n"):
        got += os.read(fd, 256)
    print(got.decode(), end="")
""")

HEARING_MODEL = """
    import json

    class Heard:
        def received(self, data):
            return b"END\\n"
        def lines_changed(self, dtr, rts):
            return json.dumps(["lines", dtr, rts]).encode() + b"\\n"
        def settings_changed(self, settings):
            return json.dumps(["settings", settings]).encode() + b"\\n"
        def break_sent(self):
            return [(0.0, b'["break"]\\n')]
"""


def test_a_model_hears_of_the_lines_settings_and_breaks_before_the_request_returns(tmp_path):
    model = write_model(tmp_path, "heard.py", HEARING_MODEL)
    done = run_program(tmp_path, HEARING, ["modem"], models=[model + ":Heard@serial:modem"])
    assert done.returncode == 0, done.stderr
    heard = [json.loads(line) for line in done.stdout.splitlines()[:-1]]
    assert done.stdout.splitlines()[-1] == "END"
    # tty.setraw's settings come first: then each change, in order, once.
    assert heard[1:] == [
        ["settings", {"speed": 9600, "data_bits": 8, "parity": "none", "stop_bits": 1, "rtscts": False}],
        ["settings", {"speed": 9600, "data_bits": 7, "parity": "odd", "stop_bits": 2, "rtscts": True}],
        ["lines", False, True], ["lines", True, True], ["break"]]
    assert heard[0][0] == "settings"

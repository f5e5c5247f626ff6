"""The tool commands that people run beside their own programs, with the
answers a real kernel gives. The simulator's tests (test_tools.py) run them
under sim/run against simulated devices; the kernel lane
(kernel-lane/tests/test_lane_tools.py) runs the same commands against
i2c-stub, the lane's EEPROM adapter and gpio-sim. So the simulator is held
to the kernel: a row that passes in the lane and fails here is the
simulator's fault.

The devices of the two worlds are configured alike, from the constants
below (the lane's init sets gpio-sim up with the same line names and hog,
and its device table repeats them, which the lane's test checks). Each case
starts from the same state: the I2C memories hold MEMORY, every GPIO line
but the hog (an output driven high) is an input, and the inputs of GPIO_INPUTS are high (pulled up
on gpio-sim), the others low (gpio-sim's pull-down).

What is compared: a tool's exit status, its standard output (all of it, or
the lines of the device in question where the tool lists every device of
the machine), and a part of its standard error. The text differs between the
worlds only in the bus numbers and the chip's name (filled in for {bus},
{i2c_bus}, {chip}); the simulated adapters carry the lane's adapter names.
"""

import errno
import fcntl
import os
from dataclasses import dataclass, field

# The SMBus device: i2c-stub at its chip_addr; the simulator's adapter
# reports what i2c-stub reports (quick, byte, byte data, word data, I2C block:
# no plain I2C transfers) and answers an absent address with i2c-stub's ENODEV.
ADDRESS = 0x50
ABSENT = 0x51
STUB_FUNCS = 0x0C7F0000
STUB_NAME = "SMBus stub driver"
# The plain-I2C adapter (the lane's EEPROM adapter, I2C_FUNC_I2C only; an
# absent address is not acknowledged: ENXIO).
I2C_FUNC_I2C = 0x00000001
EEPROM_ADAPTER_NAME = "lorv i2c eeprom adapter"  # kernel-lane/modules/lorv_i2c_eeprom.c
MEMORY = bytes((7 * i + 3) & 0xFF for i in range(256))

# gpio-sim's bank, as kernel-lane/initramfs/init makes it.
GPIO_LINES = 8
GPIO_LABEL = "lorv-gpio-sim"
GPIO_NAMES = {0: "LED", 1: "BUTTON", 5: "RESET"}
GPIO_HOG = (4, "lane-hog")  # held by the kernel (a gpio-sim hog) as GPIO_HOG_DIRECTION
GPIO_HOG_DIRECTION = "output-high"
GPIO_INPUTS = {2: 1}


def simulator_config(smbus_path, i2c_path, chip_path):
    """The simulator's configuration document for the devices above."""
    return {
        "i2c": [{"path": smbus_path, "name": STUB_NAME,
                 "devices": [{"address": ADDRESS, "memory": MEMORY.hex()}],
                 "funcs": STUB_FUNCS, "nack_errno": "ENODEV"},
                {"path": i2c_path, "name": EEPROM_ADAPTER_NAME,
                 "devices": [{"address": ADDRESS, "memory": MEMORY.hex()}],
                 "funcs": I2C_FUNC_I2C}],
        "gpio": [{"path": chip_path, "lines": GPIO_LINES, "label": GPIO_LABEL,
                  "names": {str(k): v for k, v in GPIO_NAMES.items()},
                  "hogs": {str(GPIO_HOG[0]): {"name": GPIO_HOG[1], "direction": GPIO_HOG_DIRECTION}},
                  "inputs": {str(k): v for k, v in GPIO_INPUTS.items()}}],
    }


@dataclass(frozen=True)
class Run:
    """One tool run: its command line, exit status, standard output (None:
    not compared) and a part of its standard error."""
    command: str
    status: int = 0
    out: str = None
    err: str = ""
    # Compare only the lines that contain this text (the tool lists every device).
    lines_with: str = None


@dataclass(frozen=True)
class Tool:
    id: str
    runs: tuple
    # Where the simulator still answers otherwise, and why: the case is an
    # expected failure under the simulator, which it must keep failing
    # until mended.
    simulator_differs: str = ""

    @property
    def program(self):
        return self.runs[0].command.split()[0]


def dump(first=0, last=0xFF):
    """i2cdump's table of MEMORY[first..last] (whole rows)."""
    out = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
    for row in range(first & 0xF0, last + 1, 16):
        cells = " ".join("%02x" % MEMORY[row + i] for i in range(16))
        text = "".join("." if b in (0, 0xFF) else "?" if b < 32 or b >= 127 else chr(b)
                       for b in MEMORY[row:row + 16])
        out += "%02x: %s    %s\n" % (row, cells, text)
    return out


SCAN = """\
     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f
00:                         -- -- -- -- -- -- -- -- 
10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
50: 50 -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 
70: -- -- -- -- -- -- -- --                         
"""

STUB_FUNCTIONALITY = """\
Functionalities implemented by /dev/i2c-{bus}:
I2C                              no
SMBus Quick Command              yes
SMBus Send Byte                  yes
SMBus Receive Byte               yes
SMBus Write Byte                 yes
SMBus Read Byte                  yes
SMBus Write Word                 yes
SMBus Read Word                  yes
SMBus Process Call               no
SMBus Block Write                no
SMBus Block Read                 no
SMBus Block Process Call         no
SMBus PEC                        no
I2C Block Write                  yes
I2C Block Read                   yes
"""

I2C_FUNCTIONALITY = """\
Functionalities implemented by /dev/i2c-{i2c_bus}:
I2C                              yes
""" + "".join("%-33sno\n" % name for name in (
    "SMBus Quick Command", "SMBus Send Byte", "SMBus Receive Byte", "SMBus Write Byte", "SMBus Read Byte",
    "SMBus Write Word", "SMBus Read Word", "SMBus Process Call", "SMBus Block Write", "SMBus Block Read",
    "SMBus Block Process Call", "SMBus PEC", "I2C Block Write", "I2C Block Read"))

GPIOINFO = """\
{chip} - 8 lines:
\tline   0:        "LED"       unused   input  active-high 
\tline   1:     "BUTTON"       unused   input  active-high 
\tline   2:      unnamed       unused   input  active-high 
\tline   3:      unnamed       unused   input  active-high 
\tline   4:      unnamed   "lane-hog"  output  active-high [used]
\tline   5:      "RESET"       unused   input  active-high 
\tline   6:      unnamed       unused   input  active-high 
\tline   7:      unnamed       unused   input  active-high 
"""


def hexes(data):
    return " ".join("0x%02x" % b for b in data) + "\n"


TOOLS = [
    # i2c-tools on the SMBus adapter (i2c-stub)
    Tool("i2cdetect-l", (Run("i2cdetect -l", out="i2c-{bus}\tsmbus     \t%-32s\tSMBus adapter\n" % STUB_NAME,
                             lines_with="i2c-{bus}\t"),)),
    Tool("i2cdetect-F", (Run("i2cdetect -F {bus}", out=STUB_FUNCTIONALITY),)),
    Tool("i2cdetect-y", (Run("i2cdetect -y {bus}", out=SCAN),)),
    Tool("i2cdetect-y-r", (Run("i2cdetect -y -r {bus}", out=SCAN),)),
    Tool("i2cget-byte-data", (Run("i2cget -y {bus} 0x50 0x10", out=hexes(MEMORY[0x10:0x11])),)),
    Tool("i2cget-follows-pointer", (Run("i2cset -y {bus} 0x50 0x20", out=""),
                                    Run("i2cget -y {bus} 0x50", out=hexes(MEMORY[0x20:0x21])),
                                    Run("i2cget -y {bus} 0x50", out=hexes(MEMORY[0x21:0x22])))),
    Tool("i2cset-byte-data", (Run("i2cset -y {bus} 0x50 0x30 0xa5 b", out=""),
                              Run("i2cget -y {bus} 0x50 0x30 b", out="0xa5\n"))),
    Tool("i2cset-word-data", (Run("i2cset -y {bus} 0x50 0x40 0x1234 w", out=""),
                              Run("i2cget -y {bus} 0x50 0x40 w", out="0x1234\n"))),
    Tool("i2cset-i2c-block", (Run("i2cset -y {bus} 0x50 0x50 0x01 0x02 0x03 i", out=""),
                              Run("i2cget -y {bus} 0x50 0x50 i 3", out="0x01 0x02 0x03\n"))),
    Tool("i2cget-absent", (Run("i2cget -y {bus} 0x51 0x00", status=2, out="", err="Error: Read failed"),)),
    Tool("i2cdump", (Run("i2cdump -y {bus} 0x50", out=dump()),)),
    Tool("i2cdump-i2c-block-range", (Run("i2cdump -y -r 0x00-0x1f {bus} 0x50 i", out=dump(0, 0x1F)),)),
    Tool("i2ctransfer-smbus-only", (Run("i2ctransfer -y {bus} w1@0x50 0x10 r2", status=1, out="",
                                        err="Error: Adapter does not have I2C transfers capability"),)),
    # i2c-tools on the plain-I2C adapter (the lane's EEPROM adapter)
    Tool("i2cdetect-l-i2c", (Run("i2cdetect -l",
                                 out="i2c-{i2c_bus}\ti2c       \t%-32s\tI2C adapter\n" % EEPROM_ADAPTER_NAME,
                                 lines_with="i2c-{i2c_bus}\t"),)),
    Tool("i2ctransfer", (Run("i2ctransfer -y {i2c_bus} w3@0x50 0x10 0x42 0x43 w1@0x50 0x10 r2@0x50",
                             out="0x42 0x43\n"),)),
    Tool("i2ctransfer-read", (Run("i2ctransfer -y {i2c_bus} w1@0x50 0x10 r4", out=hexes(MEMORY[0x10:0x14])),)),
    Tool("i2ctransfer-absent", (Run("i2ctransfer -y {i2c_bus} w1@0x51 0x00", status=1, out="",
                                    err="Error: Sending messages failed: No such device or address"),)),
    Tool("i2cdetect-F-i2c", (Run("i2cdetect -F {i2c_bus}", out=I2C_FUNCTIONALITY),)),
    Tool("i2cdetect-y-i2c-only", (Run("i2cdetect -y {i2c_bus}", status=1, out="",
                                      err="Error: Bus doesn't support detection commands"),)),
    Tool("i2cget-i2c-only", (Run("i2cget -y {i2c_bus} 0x50 0x10", status=1, out="",
                                 err="Error: Adapter does not have SMBus read byte capability"),)),
    # libgpiod 1.6's tools on the chip (gpio-sim)
    Tool("gpiodetect", (Run("gpiodetect", out="{chip} [lorv-gpio-sim] (8 lines)\n", lines_with="{chip} "),)),
    Tool("gpioinfo", (Run("gpioinfo {chip}", out=GPIOINFO),)),
    Tool("gpioget", (Run("gpioget {chip} 0 1 2", out="0 0 1\n"),)),
    Tool("gpioget-active-low", (Run("gpioget -l {chip} 2 3", out="0 1\n"),)),
    Tool("gpioget-beyond-the-chip", (Run("gpioget {chip} 8", status=1, out="", err="Invalid argument"),)),
    # A line nothing drives reads what its bias gives; line 2 is driven high.
    Tool("gpioget-pull-up", (Run("gpioget -B pull-up {chip} 3", out="1\n"),)),
    Tool("gpioget-pull-down-then-as-is", (Run("gpioget -B pull-down {chip} 3", out="0\n"),
                                          Run("gpioget {chip} 3", out="0\n"),
                                          Run("gpioget -B pull-up {chip} 3", out="1\n"),
                                          Run("gpioget {chip} 3", out="1\n"))),
    # An output keeps its direction when released; what it drove does not
    # come back as the input's level.
    Tool("gpioset-then-gpioinfo", (Run("gpioset {chip} 3=1", out=""),
                                   Run("gpioinfo {chip}", lines_with="line   3:",
                                       out="\tline   3:      unnamed       unused  output  active-high \n"),
                                   Run("gpioget {chip} 3", out="0\n"))),
    Tool("gpioset-held-line", (Run("gpioset {chip} 4=1", status=1, out="",
                                   err="error setting the GPIO line values: Device or resource busy"),)),
    Tool("gpiofind", (Run("gpiofind RESET", out="{chip} 5\n"),)),
    Tool("gpiofind-no-such-line", (Run("gpiofind NO_SUCH_LINE", status=1, out=""),)),
]


def fill(text, names):
    """The text with {bus}, {i2c_bus} and {chip} filled in."""
    for key, value in names.items():
        text = text.replace("{%s}" % key, str(value))
    return text


def _compared(run, text, names):
    if run.lines_with is not None:
        pick = fill(run.lines_with, names)
        text = "".join(line for line in text.splitlines(True) if pick in line)
    return text


def check_tool(tool, names, run_command):
    """Runs the tool's commands in order; `names` fills in {bus}, {i2c_bus},
    {chip}; `run_command(argv)` gives (status, stdout, stderr)."""
    for run in tool.runs:
        argv = fill(run.command, names).split()
        status, out, err = run_command(argv)
        where = "%s: %s (stderr %r)" % (tool.id, " ".join(argv), err)
        assert status == run.status, where
        if run.out is not None:
            assert _compared(run, out, names) == fill(run.out, names), where
        assert run.err in err, where


# --- the same from Python: smbus2 and python-periphery ---------------------------

@dataclass(frozen=True)
class Call:
    id: str
    call: object  # call(names) -> the answer
    expected: object
    module: str = "smbus2"
    needs: tuple = field(default_factory=tuple)  # ("gpio-v2",): the chip must offer uAPI v2


def _failure(fn):
    try:
        fn()
    except OSError as e:
        return ("errno", e.errno)
    return "no error"


def _smbus(bus, fn):
    import smbus2

    with smbus2.SMBus(bus) as b:
        return fn(b)


def _rdwr(bus, address, write, count):
    import smbus2

    w, r = smbus2.i2c_msg.write(address, write), smbus2.i2c_msg.read(address, count)
    with smbus2.SMBus(bus) as b:
        b.i2c_rdwr(w, r)
    return bytes(r)


def _periphery_transfer(path, address, write, count):
    from periphery import I2C

    i2c = I2C(path)
    try:
        messages = [I2C.Message(list(write)), I2C.Message([0] * count, read=True)]
        i2c.transfer(address, messages)
        return bytes(messages[1].data)
    finally:
        i2c.close()


def _periphery_refusal(path):
    from periphery import I2C, I2CError

    try:
        I2C(path).close()
    except I2CError as e:
        return e.errno, e.strerror.replace(path, "PATH")
    return "no error"


def _periphery_gpio_read(path, line):
    from periphery import GPIO

    gpio = GPIO(path, line, "in")
    try:
        return gpio.read()
    finally:
        gpio.close()


def _write_then_read_byte_data(b):
    b.write_byte_data(ADDRESS, 0x30, 0xA5)
    return b.read_byte_data(ADDRESS, 0x30), b.read_byte_data(ADDRESS, 0x10)


def _write_then_read_word(b):
    b.write_word_data(ADDRESS, 0x40, 0xBEEF)
    return b.read_word_data(ADDRESS, 0x40)


def _pointer(b):
    b.write_byte(ADDRESS, 0x20)
    return b.read_byte(ADDRESS), b.read_byte(ADDRESS)


GPIO_V2_GET_LINEINFO_IOCTL = 0xC100B405


def chip_offers_v2(path):
    """Whether the chip answers the GPIO uAPI v2 (EINVAL from one without)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, bytes(256))
        return True
    except OSError as e:
        assert e.errno == errno.EINVAL, e
        return False
    finally:
        os.close(fd)


CALLS = [
    Call("smbus2-byte-data", lambda n: _smbus(n["bus"], _write_then_read_byte_data), (0xA5, MEMORY[0x10])),
    Call("smbus2-pointer", lambda n: _smbus(n["bus"], _pointer), (MEMORY[0x20], MEMORY[0x21])),
    Call("smbus2-word-data", lambda n: _smbus(n["bus"], _write_then_read_word), 0xBEEF),
    Call("smbus2-i2c-block", lambda n: _smbus(n["bus"], lambda b: b.read_i2c_block_data(ADDRESS, 0x20, 8)),
         list(MEMORY[0x20:0x28])),
    Call("smbus2-absent", lambda n: _failure(lambda: _smbus(n["bus"], lambda b: b.read_byte_data(ABSENT, 0))),
         ("errno", errno.ENODEV)),
    Call("smbus2-i2c_rdwr-smbus-only", lambda n: _failure(lambda: _rdwr(n["bus"], ADDRESS, [0x10], 2)),
         ("errno", errno.EOPNOTSUPP)),
    Call("smbus2-i2c_rdwr", lambda n: _rdwr(n["i2c_bus"], ADDRESS, [0x10], 4), MEMORY[0x10:0x14]),
    # No SMBus on that adapter: the i2c core carries the call as I2C messages.
    Call("smbus2-emulated", lambda n: _smbus(n["i2c_bus"], lambda b: b.read_byte_data(ADDRESS, 0x10)),
         MEMORY[0x10]),
    Call("periphery-i2c", lambda n: _periphery_transfer("/dev/i2c-%d" % n["i2c_bus"], ADDRESS, [0x10], 4),
         MEMORY[0x10:0x14], module="periphery"),
    # It asks I2C_FUNCS first, and refuses an adapter without I2C_FUNC_I2C.
    Call("periphery-i2c-smbus-only", lambda n: _periphery_refusal("/dev/i2c-%d" % n["bus"]),
         (None, 'I2C not supported on device "PATH"'), module="periphery"),
    # python-periphery's GPIO class takes uAPI v2 where the kernel has it.
    Call("periphery-gpio", lambda n: [_periphery_gpio_read("/dev/" + n["chip"], line) for line in (2, 3)],
         [True, False], module="periphery", needs=("gpio-v2",)),
]

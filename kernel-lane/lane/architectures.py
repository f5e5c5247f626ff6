"""The project's one table of architectures. Each record holds every name
the scripts know an architecture by (the kernel's and Python's machine, as
in wheel names; Debian's architecture; the GNU triplet) and what each
script needs of it: the wheel build's zig target, the ARM roots' qemu-user
and PyPI platform, and the kernel lane's QEMU machine.

A record is looked up by any of its names. From shell:

    eval "$(PYTHONPATH=kernel-lane python3 -m lane arch aarch64)"
    # sets debian=arm64 machine=aarch64 triplet=aarch64-linux-gnu ...
    PYTHONPATH=kernel-lane python3 -m lane arch armv7l debian    # armhf
"""

import dataclasses
import shlex
from typing import Optional, Tuple


@dataclasses.dataclass(frozen=True)
class Board:
    """A lane's QEMU machine and what its guest's init needs to know of it."""
    qemu: str                    # the qemu-system binary
    qemu_package: str            # the Debian package that has it
    machine: str                 # -machine
    cpu: str                     # -cpu
    kernel_image: str            # "vmlinux": the ELF's PVH entry; "vmlinuz": as Debian ships it
    # The test UART: the board's own (ttyS1 on the PC's COM2, the virt
    # board's PL011), its driver's description, the base rate the init sets
    # (None: the driver's own) and how its line is wired ("socket" or "fifo").
    uart: str
    uart_driver: str
    uart_baud_base: Optional[int]
    uart_line: str
    console: str                 # "isa": the PC's ttyS0; "pci": a PCI 16550 at slot 2
    root_overlay: bool           # the guest's root gets a tmpfs overlay (a root of its own)
    exit: str                    # "debug-exit" (isa-debug-exit) or "poweroff" (PSCI)


@dataclasses.dataclass(frozen=True)
class Architecture:
    debian: str                  # Debian's name: amd64, arm64, armhf
    machine: str                 # uname -m and the wheels' platform tag: x86_64, aarch64, armv7l
    triplet: str                 # the GNU triplet of Debian's multiarch paths and cross compilers
    zig_target: str              # the wheel build's target, with its glibc floor
    zig_cpu: str                 # zig's -mcpu ("" for the target's baseline)
    wheel_platform: str          # the PyPI platform of dependency wheels for its root
    qemu_user: str               # qemu-user's binary ("" where nothing is emulated)
    kernel_metapackage: str      # the metapackage that names Debian's current kernel
    gcc_package: str             # the compiler the kernel's modules are built with
    libc_package: str            # its static C library (the initramfs helper)
    static_libc: str
    kernel_env: str              # the lane's remembered kernel, in its cache
    board: Board

    @property
    def names(self) -> Tuple[str, ...]:
        return (self.debian, self.machine, self.triplet)

    @property
    def foreign(self) -> bool:
        """Whether Debian's packages of it are foreign to the host (x86-64)."""
        return self.debian != HOST

    def shell(self):
        """The record as shell assignments, for eval."""
        fields = {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.name != "board"}
        fields.update({f"board_{f.name}": getattr(self.board, f.name) for f in dataclasses.fields(self.board)})
        lines = []
        for name, value in fields.items():
            if value is None:
                value = ""
            elif isinstance(value, bool):
                value = int(value)
            lines.append(f"{name}={shlex.quote(str(value))}")
        return "\n".join(lines)


HOST = "amd64"

_PC = Board(
    qemu="qemu-system-x86_64", qemu_package="qemu-system-x86", machine="q35", cpu="qemu64",
    kernel_image="vmlinux", uart="ttyS1", uart_driver="8250 (QEMU 16550A)", uart_baud_base=1500000,
    uart_line="socket", console="isa", root_overlay=False, exit="debug-exit")

# QEMU's "virt" board, as both ARM lanes use it: Debian's kernel as it ships,
# the PL011 as the test UART, the console on PCI, PSCI's power-off at the
# end. Each lane names its qemu binary and CPU (and armhf its machine).
_VIRT = Board(
    qemu="", qemu_package="qemu-system-arm", machine="virt", cpu="", kernel_image="vmlinuz", uart="ttyAMA0",
    uart_driver="amba-pl011 (QEMU PL011)", uart_baud_base=None, uart_line="fifo", console="pci",
    root_overlay=True, exit="poweroff")

ARCHITECTURES = (
    Architecture(
        debian="amd64", machine="x86_64", triplet="x86_64-linux-gnu",
        zig_target="x86_64-linux-gnu.2.17", zig_cpu="", wheel_platform="manylinux2014_x86_64", qemu_user="",
        kernel_metapackage="linux-image-amd64", gcc_package="gcc-12", libc_package="libc6-dev",
        static_libc="/usr/lib/x86_64-linux-gnu/libc.a", kernel_env="kernel.env", board=_PC),
    Architecture(
        debian="arm64", machine="aarch64", triplet="aarch64-linux-gnu",
        zig_target="aarch64-linux-gnu.2.17", zig_cpu="", wheel_platform="manylinux2014_aarch64",
        qemu_user="qemu-aarch64", kernel_metapackage="linux-image-arm64",
        gcc_package="gcc-12-aarch64-linux-gnu", libc_package="libc6-dev-arm64-cross",
        static_libc="/usr/aarch64-linux-gnu/lib/libc.a", kernel_env="kernel-arm64.env",
        board=dataclasses.replace(_VIRT, qemu="qemu-system-aarch64", cpu="cortex-a57")),
    # Debian's armhf baseline: ARMv7-A with VFPv3-D16 and no NEON (zig's
    # generic arm CPU would turn NEON and 32 double registers on). The armmp
    # kernel has no LPAE, so the board keeps its PCI windows below 4 GiB.
    Architecture(
        debian="armhf", machine="armv7l", triplet="arm-linux-gnueabihf",
        zig_target="arm-linux-gnueabihf.2.17", zig_cpu="generic+v7a+vfp3d16-neon-d32",
        wheel_platform="manylinux2014_armv7l", qemu_user="qemu-arm", kernel_metapackage="linux-image-armmp",
        gcc_package="gcc-12-arm-linux-gnueabihf", libc_package="libc6-dev-armhf-cross",
        static_libc="/usr/arm-linux-gnueabihf/lib/libc.a", kernel_env="kernel-armhf.env",
        board=dataclasses.replace(_VIRT, qemu="qemu-system-arm", machine="virt,highmem=off", cpu="cortex-a15")),
)


class UnknownArchitecture(KeyError):
    def __str__(self):
        known = ", ".join("/".join(a.names) for a in ARCHITECTURES)
        return f"unknown architecture {self.args[0]!r} (known: {known})"


def lookup(name: str) -> Architecture:
    for arch in ARCHITECTURES:
        if name in arch.names:
            return arch
    raise UnknownArchitecture(name)

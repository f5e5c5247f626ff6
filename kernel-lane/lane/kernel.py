"""The kernel's parts on the host: the ELF kernel inside x86's bzImage, and
the modules a guest loads, in dependency order.

extract_vmlinux: the bzImage's payload is an XZ stream somewhere after the
real-mode setup code; the ELF inside carries the PVH entry note, so QEMU can
start it directly and skip the in-guest decompression (several seconds
under TCG).

module_order: the paths of the .ko files needed to load the named modules,
each after the modules it depends on, searched in a list of trees, the first
hit winning. Dependencies are read from each module's .modinfo section
(ELF32 or ELF64), so no depmod run is needed.
"""

import lzma
import os
import struct

XZ_MAGIC = b"\xfd7zXZ\x00"


def extract_vmlinux(src, dst):
    data = open(src, "rb").read()
    pos = data.find(XZ_MAGIC)
    while pos >= 0:
        try:
            out = lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(data[pos:])
        except lzma.LZMAError:
            out = b""
        if out[:4] == b"\x7fELF":
            tmp = dst + ".tmp"
            with open(tmp, "wb") as f:
                f.write(out)
            os.replace(tmp, dst)
            return
        pos = data.find(XZ_MAGIC, pos + 1)
    raise ValueError(f"no XZ-compressed ELF found in {src}")


def modinfo(path):
    """The key=value strings of a module's .modinfo section (ELF32 or ELF64,
    little-endian: the lane's x86-64, arm64 and armhf kernels)."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] not in (1, 2) or data[5] != 1:
        raise ValueError(f"{path}: not a little-endian ELF object")
    if data[4] == 2:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        header = "<IIQQQQ"
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        header = "<IIIIII"

    def section(i):
        name, _type, _flags, _addr, off, size = struct.unpack_from(
            header, data, shoff + i * shentsize)
        return name, off, size

    _, stroff, _ = section(shstrndx)
    for i in range(shnum):
        name, off, size = section(i)
        end = data.index(b"\0", stroff + name)
        if data[stroff + name:end] == b".modinfo":
            fields = {}
            for item in data[off:off + size].split(b"\0"):
                if b"=" in item:
                    k, v = item.decode().split("=", 1)
                    fields.setdefault(k, v)
            return fields
    return {}


def canonical(name):
    return name.replace("-", "_")


def module_order(moddirs, names):
    index = {}
    for moddir in moddirs:
        for root, _dirs, files in os.walk(moddir):
            for f in files:
                if f.endswith(".ko"):
                    index.setdefault(canonical(f[:-3]), os.path.join(root, f))
    order, seen = [], set()

    def visit(name, chain):
        key = canonical(name)
        if key in seen:
            return
        if key in chain:
            raise ValueError("dependency loop: " + " -> ".join(chain + [key]))
        if key not in index:
            raise KeyError(f"module {name} not found under {', '.join(moddirs)}")
        path = index[key]
        deps = modinfo(path).get("depends", "")
        for dep in filter(None, deps.split(",")):
            visit(dep, chain + [key])
        seen.add(key)
        order.append(path)

    for n in names:
        visit(n, [])
    return order

"""Host-side helpers for the kernel lane: the few steps that are easier in
Python than in shell. Standard library only, so it runs on any python3.

    lanetool.py extract-vmlinux VMLINUZ OUT
        Pull the uncompressed ELF kernel out of a bzImage. The bzImage's
        payload is an XZ stream somewhere after the real-mode setup code; the
        ELF inside carries the PVH entry note, so QEMU can start it directly
        and skip the in-guest decompression (several seconds under TCG).

    lanetool.py module-order MODDIRS NAME...
        Print the paths of the .ko files needed to load NAMEs, each after the
        modules it depends on. MODDIRS is a colon-separated list of trees to
        search, the first hit winning. Dependencies are read from each
        module's .modinfo section, so no depmod run is needed.
"""

import lzma
import os
import struct
import sys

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
            return 0
        pos = data.find(XZ_MAGIC, pos + 1)
    print(f"no XZ-compressed ELF found in {src}", file=sys.stderr)
    return 1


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
    for moddir in moddirs.split(":"):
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
            raise KeyError(f"module {name} not found under {moddirs}")
        path = index[key]
        deps = modinfo(path).get("depends", "")
        for dep in filter(None, deps.split(",")):
            visit(dep, chain + [key])
        seen.add(key)
        order.append(path)

    for n in names:
        visit(n, [])
    print("\n".join(order))
    return 0


def main(argv):
    if len(argv) == 3 and argv[0] == "extract-vmlinux":
        return extract_vmlinux(argv[1], argv[2])
    if len(argv) >= 3 and argv[0] == "module-order":
        return module_order(argv[1], argv[2:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

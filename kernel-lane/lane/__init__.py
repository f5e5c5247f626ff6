"""The kernel lane's runner: each architecture's machine as data
(architectures.py), the cache's folders (cache.py), the kernel's parts on
the host (kernel.py), the guest's initramfs (initramfs.py), its QEMU
machine (machine.py) and the run itself (runner.py). Standard library only:
the host's own python3 runs it, with nothing installed.

    python3 -m lane run [ARG...]        what kernel-lane/run does
    python3 -m lane arch NAME [FIELD]   an architecture's record, for shell
    python3 -m lane cache PART          a folder of the cache
"""

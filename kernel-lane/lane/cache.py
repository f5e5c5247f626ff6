"""The project's one cache root and its folders.

    $LORV_CACHE (default /var/cache/lorv)
        kernel-lane/   the kernel lanes: kernels, modules, initramfs, runs
        arm/           the ARM roots (scripts/arm-root) and the wheel
                       builds' tools (scripts/wheels)
        apt/           private apt states, one per architecture
                       (scripts/debian-apt)

LORV_LANE_CACHE and LORV_ARM_CACHE, where set, name the kernel-lane and
arm folders themselves (wherever LORV_CACHE is). A machine set up before
the one root, with /var/cache/lorv-kernel-lane and /var/cache/lorv-arm, has
its folders adopted under the default root as links: nothing is moved, so
a run of an older checkout goes on finding them by their old names (and
callers are given the real path).

Where the root cannot be written (not root), a caller that can do without
root's cache asks for the fallback: $XDG_CACHE_HOME/lorv (~/.cache/lorv).
"""

import os

DEFAULT_ROOT = "/var/cache/lorv"
# A folder's own variable, and whether it had a root of its own before the
# one root (DEFAULT_ROOT-PART).
PARTS = {
    "kernel-lane": ("LORV_LANE_CACHE", True),
    "arm": ("LORV_ARM_CACHE", True),
    "apt": (None, False),
}


def _writable(path):
    try:
        os.makedirs(path, exist_ok=True)
    except OSError:
        return False
    return os.access(path, os.W_OK | os.X_OK)


def folder(part, environ=None, fallback=False, default_root=DEFAULT_ROOT):
    """The path of a part of the cache, made if missing."""
    environ = os.environ if environ is None else environ
    if part not in PARTS:
        raise KeyError(f"no cache folder {part!r} (known: {', '.join(PARTS)})")
    variable, had_root = PARTS[part]
    if variable and environ.get(variable):
        path = environ[variable]
        if not fallback or _writable(path):
            os.makedirs(path, exist_ok=True)
            return path
    root = environ.get("LORV_CACHE") or default_root
    path = os.path.join(root, part)
    if fallback and not _writable(root):
        home = environ.get("XDG_CACHE_HOME") or os.path.join(environ.get("HOME", "/"), ".cache")
        path = os.path.join(home, "lorv", part)
        os.makedirs(path, exist_ok=True)
        return path
    legacy = f"{default_root}-{part}"
    if root == default_root and had_root and not os.path.lexists(path) and os.path.isdir(legacy):
        os.makedirs(root, exist_ok=True)
        try:
            os.symlink(legacy, path)
        except FileExistsError:  # another caller adopted it first
            pass
    if os.path.islink(path) and os.path.realpath(path) == os.path.realpath(legacy):
        # The folder's real path: what callers hand on (overlay mounts,
        # QEMU's shares) stays what it was.
        return legacy
    os.makedirs(path, exist_ok=True)
    return path

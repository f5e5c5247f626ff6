"""Instances whose native state lorv's constructor never made.

Replacing a class's __new__ by one that calls object.__new__ gives such an
instance: its record is all zeros. CPython 3.10 and later refuse the
replacement, since the classes are immutable types there; to reach the
module's own refusal on those interpreters too, `unmade` lifts the flag for
the moment of the replacement by writing the type's tp_flags directly.
Either way the class keeps the replaced __new__ for the rest of the process
(CPython cannot put the original back), so only a child process that is
about to end calls this.
"""

import ctypes
import sys

IMMUTABLETYPE = 1 << 8


def _flags_word(cls):
    """The type object's tp_flags, found as the one word equal to __flags__."""
    words = [ctypes.c_ulong.from_address(id(cls) + i * ctypes.sizeof(ctypes.c_ulong)) for i in range(48)]
    matches = [word for word in words if word.value == cls.__flags__]
    assert len(matches) == 1, "tp_flags not found"
    return matches[0]


def unmade(cls):
    """An instance of `cls` that its constructor did not make."""
    def allocate(c, *args, **kwargs):
        return object.__new__(c)

    if sys.version_info >= (3, 10):
        flags = _flags_word(cls)
        flags.value &= ~IMMUTABLETYPE
        try:
            cls.__new__ = staticmethod(allocate)
        finally:
            flags.value |= IMMUTABLETYPE
    else:
        cls.__new__ = staticmethod(allocate)
    return cls()

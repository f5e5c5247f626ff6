"""$DEVSIM_MODEL_TIMEOUT as the launcher and the library must both read it:
(value, taken). Taken: ASCII digits with a point and an exponent, above 0
and finite; refused: anything else, signs, spaces, other digits and
suffixes included."""

TIMEOUTS = [("", True), ("2", True), (".5", True), ("1.", True), ("3e0", True), ("1e305", True),
            ("abc", False), ("-1", False), ("0", False), ("0.0", False), ("nan", False), ("inf", False),
            ("1e400", False), ("1e-400", False), ("0x10", False), ("1_0", False), (" 2", False),
            ("2 ", False), ("+2", False), ("1e", False), ("2s", False), ("\u0662", False)]

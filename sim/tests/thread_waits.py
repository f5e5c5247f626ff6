"""Waiting for another thread to be in a blocking call, by its state in
/proc (S: asleep in the kernel), not for a time."""

import time


def sleeping(thread, started=None):
    """Waits until `thread` (once it has set `started`, when given) sleeps in
    a call, or has ended; whether it is still running."""
    if started is not None:
        started.wait()
    while thread.is_alive():
        try:
            with open("/proc/self/task/%d/stat" % thread.native_id) as f:
                if f.read().rpartition(")")[2].split()[0] == "S":
                    return True
        except FileNotFoundError:
            break  # ended
        time.sleep(0.001)
    return False

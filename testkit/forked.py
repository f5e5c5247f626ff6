"""lorv in a forked child that reports over a pipe: lorv holds the
interpreter lock for a whole transfer, so a test that must act while a
call of it waits (pull a USB adapter out, take a chip away) runs the call
in a child of its own and acts from the parent."""

import json
import os
import select


def open_fds():
    return sorted(int(n) for n in os.listdir("/proc/self/fd"))


class Child:
    """body(report) runs in the child; report(**fields) sends one JSON line
    back. Exceptions are reported with their type and arguments, and the
    child's descriptors before and after are compared (the "done" report's
    `leaked`)."""

    def __init__(self, body):
        self.r, w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.r)
            code = 0
            try:
                def report(**fields):
                    os.write(w, json.dumps(fields).encode() + b"\n")

                before = open_fds()
                body(report)
                report(event="done", leaked=sorted(set(open_fds()) - set(before)))
            except BaseException as e:  # everything goes back to the parent
                report(event="crashed", type=type(e).__name__, args=[str(a) for a in e.args])
                code = 1
            finally:
                os._exit(code)
        os.close(w)
        self.buffer = b""

    def next(self, limit=60.0):
        """The child's next report, within `limit` seconds (else it is killed)."""
        while b"\n" not in self.buffer:
            ready, _, _ = select.select([self.r], [], [], limit)
            if not ready:
                self.kill()
                raise TimeoutError(f"the child running lorv did not report within {limit} s")
            chunk = os.read(self.r, 65536)
            if not chunk:
                raise EOFError("the child running lorv ended without reporting")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def kill(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass

    def finish(self):
        """Its exit status (os.waitstatus_to_exitcode is 3.9's)."""
        _, status = os.waitpid(self.pid, 0)
        os.close(self.r)
        return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)

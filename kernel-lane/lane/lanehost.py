"""The host's side of a lane run: plugs the guest's USB adapter in and out on
the guest's request.

    python3 lanehost.py FOLDER

listens on FOLDER/qmp.sock (QEMU's monitor, in control mode) and
FOLDER/ctl.sock (a 16550 in the guest, its control line), prints "ready"
once both listen, and then serves the guest until QEMU closes them. QEMU
connects to both as a client at its start, so nothing the guest sends can
be lost to a socket nobody has connected yet.

The control line carries one request per line and one answer per line:

    unplug DEVICE      device_del, then waits for QEMU's DEVICE_DELETED
                       event for it: "unplugged DEVICE"
    plug DEVICE        device_add again with the properties the device was
                       first added with (lane.json): "plugged DEVICE"

Anything else, or a monitor error, is answered "error TEXT". The device's
properties come from FOLDER/lane.json: {"devices": {ID: {"driver": ...,
...}}}. The helper uses only the standard library: the host's own python3
runs it, with nothing installed."""

import json
import os
import selectors
import socket
import sys


class Monitor:
    """QEMU's monitor protocol: one JSON object per line; replies in order,
    events in between."""

    def __init__(self, conn):
        self.conn = conn
        self.buffer = b""
        self.events = []
        self.greeting = self.receive()
        self.execute("qmp_capabilities")

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.conn.recv(65536)
            if not chunk:
                raise EOFError("the monitor closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        message = {"execute": command}
        if arguments:
            message["arguments"] = arguments
        self.conn.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self.receive()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                return reply["error"].get("desc", "error")
            elif "return" in reply:
                return None

    def wait_event(self, name, device):
        while True:
            for i, event in enumerate(self.events):
                if event["event"] == name and event.get("data", {}).get("device") == device:
                    del self.events[i]
                    return
            self.events.append(self.receive())


def answer(monitor, devices, request):
    words = request.split()
    if len(words) != 2 or words[0] not in ("unplug", "plug"):
        return f"error unknown request {request!r}"
    verb, device = words
    if device not in devices:
        return f"error no such device {device}"
    if verb == "unplug":
        failure = monitor.execute("device_del", id=device)
        if failure:
            return f"error {failure}"
        monitor.wait_event("DEVICE_DELETED", device)
        return f"unplugged {device}"
    failure = monitor.execute("device_add", id=device, **devices[device])
    if failure:
        return f"error {failure}"
    return f"plugged {device}"


def listener(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(path)
    sock.listen(1)
    return sock


def main(argv):
    if len(argv) != 1:
        print("usage: lanehost.py FOLDER", file=sys.stderr)
        return 2
    folder = argv[0]
    with open(os.path.join(folder, "lane.json")) as f:
        devices = json.load(f)["devices"]
    qmp_listener = listener(os.path.join(folder, "qmp.sock"))
    ctl_listener = listener(os.path.join(folder, "ctl.sock"))
    print("ready", flush=True)
    # Both connections are complete once QEMU has started (the kernel
    # queues them), whichever is accepted first.
    ctl, _ = ctl_listener.accept()
    qmp, _ = qmp_listener.accept()
    qmp_listener.close()
    ctl_listener.close()
    monitor = Monitor(qmp)
    pending = b""
    with selectors.DefaultSelector() as selector:
        selector.register(ctl, selectors.EVENT_READ)
        selector.register(qmp, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                if key.fileobj is qmp:
                    # Events between requests; EOF when QEMU ends.
                    try:
                        monitor.events.append(monitor.receive())
                    except EOFError:
                        return 0
                    del monitor.events[:-64]
                    continue
                chunk = ctl.recv(4096)
                if not chunk:
                    return 0
                pending += chunk.replace(b"\r", b"\n")
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    request = line.decode(errors="replace").strip()
                    if request:
                        ctl.sendall(answer(monitor, devices, request).encode() + b"\n")


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (EOFError, ConnectionError, KeyboardInterrupt):
        sys.exit(0)

"""The host helper's protocol logic (kernel-lane/lane/lanehost.py) against a
scripted monitor: an unplug is answered only once QEMU's DEVICE_DELETED for
that device has come, events arriving between replies are kept, and the
helper's answers to requests it cannot serve. Pure Python: it runs wherever
the lane's tests run."""

import importlib.util
import json
import os

import pytest

pytestmark = pytest.mark.kernel_lane

_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lane", "lanehost.py")
_found = importlib.util.spec_from_file_location("lanehost", _PATH)
lanehost = importlib.util.module_from_spec(_found)
_found.loader.exec_module(lanehost)

DEVICES = {"ftdi": {"driver": "usb-serial", "bus": "xhci.0", "chardev": "ftdiline", "always-plugged": True}}
GREETING = {"QMP": {"version": {}, "capabilities": []}}


class ScriptedQemu:
    """A monitor connection: each command sent releases the lines scripted
    for it; recv() past the script is an error, as a hang would be."""

    def __init__(self, script):
        self.script = list(script)  # [(expected command or None, [lines to send back])]
        self.pending = b""
        self.sent = []
        self._release(None)

    def _release(self, command):
        expected, lines = self.script.pop(0)
        assert expected == command, f"monitor got {command!r}, expected {expected!r}"
        self.pending += b"".join(json.dumps(line).encode() + b"\n" for line in lines)

    def sendall(self, data):
        message = json.loads(data)
        self.sent.append(message)
        self._release(message["execute"])

    def recv(self, size):
        if not self.pending:
            raise AssertionError("the helper waited for more than QEMU sends")
        chunk, self.pending = self.pending[:size], self.pending[size:]
        return chunk


def monitor(*script):
    return lanehost.Monitor(ScriptedQemu([(None, [GREETING]), ("qmp_capabilities", [{"return": {}}])] +
                                         list(script)))


def event(name, device):
    return {"event": name, "data": {"device": device, "path": f"/machine/peripheral/{device}"}}


def test_unplug_is_answered_after_its_device_deleted_event():
    # QEMU replies to device_del at once and sends the event when the guest
    # has let the device go; another device's event comes first.
    qmp = monitor(("device_del", [{"return": {}}, event("DEVICE_DELETED", "other"),
                                  event("DEVICE_DELETED", "ftdi")]))
    assert lanehost.answer(qmp, DEVICES, "unplug ftdi") == "unplugged ftdi"
    assert qmp.conn.sent[-1] == {"execute": "device_del", "arguments": {"id": "ftdi"}}
    assert qmp.conn.pending == b""
    assert qmp.events == [event("DEVICE_DELETED", "other")]


def test_an_event_that_came_before_the_reply_counts():
    qmp = monitor(("device_del", [event("DEVICE_DELETED", "ftdi"), {"return": {}}]))
    assert lanehost.answer(qmp, DEVICES, "unplug ftdi") == "unplugged ftdi"
    assert qmp.events == []


def test_plug_adds_the_device_with_its_first_properties():
    qmp = monitor(("device_add", [{"return": {}}]))
    assert lanehost.answer(qmp, DEVICES, "plug ftdi") == "plugged ftdi"
    assert qmp.conn.sent[-1] == {"execute": "device_add", "arguments": {"id": "ftdi", **DEVICES["ftdi"]}}


@pytest.mark.parametrize("request_, script, answer", [
    ("unplug ftdi", [("device_del", [{"error": {"class": "GenericError", "desc": "Device 'ftdi' not found"}}])],
     "error Device 'ftdi' not found"),
    ("plug ftdi", [("device_add", [{"error": {"class": "GenericError", "desc": "Duplicate device ID 'ftdi'"}}])],
     "error Duplicate device ID 'ftdi'"),
    ("unplug uart", [], "error no such device uart"),
    ("reboot", [], "error unknown request 'reboot'"),
    ("unplug", [], "error unknown request 'unplug'"),
], ids=["device_del refused", "device_add refused", "unknown device", "unknown verb", "no device"])
def test_requests_it_cannot_serve(request_, script, answer):
    qmp = monitor(*script)
    assert lanehost.answer(qmp, DEVICES, request_) == answer
    assert qmp.conn.script == []

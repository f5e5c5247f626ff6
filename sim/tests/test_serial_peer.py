"""Serial peers: the far end of a pty pair played by a model in a process of
its own, so that the program's command is answered while it waits."""

import json
import textwrap

import pytest

from launch import run_program, write_model

# The program under test: sends each argument as a command and prints what
# comes back within half a second, then the log of its line.
PROGRAM = textwrap.dedent("""
    import json, sys
    import devsim, lorv
    path = devsim.serial_path("modem")
    port = lorv.SerialBus(path, 115200, 8, "None", 1)
    port.open()
    for command in sys.argv[1:]:
        port.write(command.encode() + b"\\r")
        print(repr(bytes(port.read(64, 0.5))), flush=True)
    port.close()
    moved = [(e["request"], e["buf"].decode()) for e in devsim.log(path) if e["request"] in ("read", "write")]
    print(json.dumps(moved))
""")


def run_with(tmp_path, *args, **options):
    return run_program(tmp_path, PROGRAM, args, **options)


SCRIPT = {"serial": [{"name": "modem", "script": [
    {"expect": "AT\r", "send": "OK\r\n"},
    {"expect": "ATI\r", "send": "devsim\r\n", "delay": 0.05},
    {"expect": "ATZ\r", "send": "RESET\r\n", "once": True},
]}]}


@pytest.mark.kernel_tty
def test_script_peer_answers_each_command_at_once_and_the_log_has_both_directions(tmp_path):
    done = run_with(tmp_path, "AT", "ATI", "ATZ", "ATZ", config=SCRIPT)
    assert done.returncode == 0, done.stderr
    *answers, log = done.stdout.splitlines()
    assert answers == ["b'OK\\r\\n'", "b'devsim\\r\\n'", "b'RESET\\r\\n'", "b''"]
    moved = json.loads(log)
    sent = "".join(buf for request, buf in moved if request == "write")
    received = "".join(buf for request, buf in moved if request == "read")
    assert sent == "AT\rATI\rATZ\rATZ\r"
    assert received == "OK\r\ndevsim\r\nRESET\r\n"


@pytest.mark.kernel_tty
def test_a_model_class_plays_the_peer(tmp_path):
    path = write_model(tmp_path, "peer.py", """
        class Upper:
            def started(self):
                return b"READY\\r\\n"
            def received(self, data):
                return [(0.01, data.upper())]
    """)
    done = run_with(tmp_path, "hello", models=[path + ":Upper@serial:modem"])
    assert done.returncode == 0, done.stderr
    # What the peer sent at the start comes first, then the answer.
    assert done.stdout.splitlines()[0] == "b'READY\\r\\nHELLO\\r'"


@pytest.mark.kernel_tty
@pytest.mark.parametrize("body, message", [
    ("raise RuntimeError('sensor on fire')", "failed in received(): RuntimeError: sensor on fire"),
    ("return 42", "returned int, not bytes or (delay, bytes) pairs"),
    ("import time; time.sleep(0.6); return b''", "received() has not returned after 0.2 s"),
])
def test_a_faulty_model_is_reported_and_the_run_goes_on(tmp_path, body, message):
    path = write_model(tmp_path, "peer.py", """
        class Flaky:
            calls = 0
            def received(self, data):
                Flaky.calls += 1
                if Flaky.calls == 1:
                    %s
                return b"fine\\r\\n"
    """ % body)
    done = run_with(tmp_path, "one", "two", models=[path + ":Flaky@serial:modem"],
                    env={"DEVSIM_MODEL_TIMEOUT": "0.2"})
    assert done.returncode == 0, done.stderr
    assert "serial model modem (%s:Flaky)" % path in done.stderr
    assert message in done.stderr
    assert done.stdout.splitlines()[1] in ("b'fine\\r\\n'", "b'fine\\r\\nfine\\r\\n'")


@pytest.mark.parametrize("source, where", [
    ("class Broken:\n    def received(self, data)\n        return data\n", ":2: SyntaxError"),
    ("import json\n\nraise ImportError('no driver here')\n", ":3: ImportError: no driver here"),
    ("class Other:\n    pass\n", ": no class Peer in the model file"),
    ("class Peer:\n    def __init__(self):\n        1 / 0\n", ":3: ZeroDivisionError"),
])
def test_a_model_file_that_does_not_load_ends_the_run_with_its_file_and_line(tmp_path, source, where):
    path = tmp_path / "peer.py"
    path.write_text(source)
    done = run_with(tmp_path, "AT", models=[str(path) + ":Peer@serial:modem"])
    assert done.returncode == 2
    assert "devsim: %s%s" % (path, where) in done.stderr
    assert done.stdout == ""


@pytest.mark.parametrize("models, config, message", [
    (["peer.py:Peer@nowhere"], None, "the target must be"),
    ([], {"serial": [{"name": "modem"}]}, "give either model or script, or loopback: true"),
    ([], {"serial": [{"name": "m", "script": [], "loopback": True}]}, "give either model or script, or loopback"),
    ([], {"serial": [{"name": "m", "loopback": 1}]}, "serial[0]: loopback: must be true or false"),
    ([], {"serial": [{"name": "a b", "script": []}]}, "the name must be"),
    ([], {"serial": [{"name": "m", "script": [{"expect": "x", "reply": "y"}]}]}, "unknown key 'reply'"),
    ([], {"serial": [{"name": "m", "script": [], "paced": "yes"}]}, "serial[0]: paced: must be true or false"),
])
def test_bad_peer_settings_are_refused(tmp_path, models, config, message):
    done = run_with(tmp_path, config=config, models=models)
    assert done.returncode == 2 and message in done.stderr

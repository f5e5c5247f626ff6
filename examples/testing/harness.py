"""Drives the world of a running devsim-run from outside: once the thermostat
has made its first report, the room warms by half a degree a step."""

import sys
import time

import devsim

devsim.attach(sys.argv[1])  # the --world file of the run
while not any(e["request"] == "write" for e in devsim.log()):  # its first report to the modem
    time.sleep(0.01)
for _ in range(8):
    devsim.advance(1.0)
    time.sleep(0.05)

"""The test kit that the simulator's suite (sim/tests) and the kernel lanes'
tests (kernel-lane/tests) share, so that the simulator is held to a real
kernel by the same checks:

- `uapi`: the kernel's i2c-dev, GPIO and termios2 request numbers and
  structures, and the calls the tests make of them;
- `tool_table`: the tool commands and library calls with a kernel's answers;
- `gpiod_checks`: GPIO uAPI v2 through libgpiod 2's Python bindings;
- `gpio_v1_checks`: uAPI v1's handle reconfiguration and line-info watches.

The repository's pytest configuration puts the kit on the path."""

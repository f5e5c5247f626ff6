"""A simulated request allocates nothing, with the log on or off: a C
program that counts the C library's allocations in its own malloc & co.
(which the simulator's C++ runtime calls as well) makes I2C, SMBus,
read/write and GPIO (v1 and v2) requests on devices with paths too long for
a string's inline buffer, and must count none while they run."""

import json
import shutil
import subprocess

import pytest

from test_clients import RUN

BUS = "/dev/i2c-request-path-without-copies"
CHIP = "/dev/gpiochip-request-path-without-copies"
CONFIG = {"i2c": [{"path": BUS, "devices": [{"address": 0x50, "memory": 256}]}],
          "gpio": [{"path": CHIP, "lines": 8}]}

PROGRAM = r"""
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
static volatile int counting;
static volatile long allocations;

void* malloc(size_t n) { if (counting) ++allocations; return __libc_malloc(n); }
void* calloc(size_t k, size_t n) { if (counting) ++allocations; return __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { if (counting) ++allocations; return __libc_realloc(p, n); }
void* aligned_alloc(size_t a, size_t n) { if (counting) ++allocations; return __libc_memalign(a, n); }
int posix_memalign(void** p, size_t a, size_t n) {
  if (counting) ++allocations;
  *p = __libc_memalign(a, n);
  return *p ? 0 : 12;
}

static int bus, handle, request;

static int one_round(void) {
  unsigned char out[2] = {0x10, 0x42}, in[1];
  struct i2c_msg m = {0x50, 0, 2, out};
  struct i2c_rdwr_ioctl_data rdwr = {&m, 1};
  union i2c_smbus_data data;
  struct i2c_smbus_ioctl_data smbus = {I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA, &data};
  struct gpiohandle_data levels = {{1}};
  struct gpio_v2_line_values set = {1, 1}, got = {0, 1};
  return ioctl(bus, I2C_RDWR, &rdwr) == 1 && ioctl(bus, I2C_SMBUS, &smbus) == 0 &&
         data.byte == 0x42 && write(bus, out, 2) == 2 && read(bus, in, 1) == 1 &&
         ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &levels) == 0 &&
         ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &levels) == 0 && levels.values[0] == 1 &&
         ioctl(request, GPIO_V2_LINE_SET_VALUES_IOCTL, &set) == 0 &&
         ioctl(request, GPIO_V2_LINE_GET_VALUES_IOCTL, &got) == 0 && got.bits == 1;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  bus = open(argv[1], O_RDWR);
  int chip = open(argv[2], O_RDWR);
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lines = 1;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  strcpy(req.consumer_label, "request-path");
  struct gpio_v2_line_request v2;
  memset(&v2, 0, sizeof v2);
  v2.offsets[0] = 1;
  v2.num_lines = 1;
  v2.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
  strcpy(v2.consumer, "request-path");
  if (bus < 0 || chip < 0 || ioctl(bus, I2C_SLAVE, 0x50) != 0 ||
      ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) != 0 || ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &v2) != 0)
    return perror("setting up"), 3;
  handle = req.fd;
  request = v2.fd;
  if (!one_round()) return perror("first round"), 4;  /* what is made once is made */
  counting = 1;
  int ok = 1;
  for (int i = 0; i < 50 && ok; ++i) ok = one_round();
  counting = 0;
  if (!ok) return perror("a request failed"), 5;
  printf("%ld\n", allocations);
  return 0;
}
"""


@pytest.fixture(scope="module")
def program(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler (cc) to build the counting program with")
    where = tmp_path_factory.mktemp("request_path")
    (where / "count.c").write_text(PROGRAM)
    (where / "config.json").write_text(json.dumps(CONFIG))
    subprocess.run(["cc", "-O1", "-rdynamic", "-o", str(where / "count"), str(where / "count.c")], check=True,
                   timeout=120)
    return where


@pytest.mark.parametrize("log", [[], ["--log", "off"]], ids=["log on", "log off"])
def test_simulated_requests_allocate_nothing(program, log):
    done = subprocess.run([RUN, "--config", str(program / "config.json")] + log +
                          ["--", str(program / "count"), BUS, CHIP],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0", "allocations while the requests ran: " + done.stdout

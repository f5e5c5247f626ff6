/* The simulator's own cost, from C: a GPIO set and an I2C write on simulated
 * devices, beside a read of /dev/null, each timed over a loop in this one
 * process. Run under a preloaded simulator:
 *   world_floor CHIP BUS ROUNDS COUNT [ADDRESS]
 * prints, per round, the nanoseconds per call of: read, gpio-set, i2c-write
 * (to ADDRESS, 0x50 unless given), and of an open and close of /dev/null and
 * of CHIP. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

static void check(int ok, const char* what) {
  if (!ok) {
    perror(what);
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: world_floor CHIP BUS ROUNDS COUNT [ADDRESS]\n");
    return 2;
  }
  const int rounds = atoi(argv[3]);
  const long count = atol(argv[4]);

  int null_fd = open("/dev/null", O_RDONLY);
  check(null_fd >= 0, "/dev/null");

  int chip = open(argv[1], O_RDONLY);
  check(chip >= 0, argv[1]);
  struct gpiohandle_request req;
  memset(&req, 0, sizeof req);
  req.lines = 1;
  req.lineoffsets[0] = 0;
  req.flags = GPIOHANDLE_REQUEST_OUTPUT;
  strcpy(req.consumer_label, "bench");
  check(ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, &req) == 0, "GPIO_GET_LINEHANDLE_IOCTL");
  struct gpiohandle_data values;
  memset(&values, 0, sizeof values);

  int bus = open(argv[2], O_RDWR);
  check(bus >= 0, argv[2]);
  unsigned char out[2] = {0x10, 0xA5};
  const unsigned short address = argc == 6 ? (unsigned short)strtoul(argv[5], NULL, 0) : 0x50;
  struct i2c_msg msg = {.addr = address, .flags = 0, .len = 2, .buf = out};
  struct i2c_rdwr_ioctl_data set = {.msgs = &msg, .nmsgs = 1};

  char byte;
  for (int r = 0; r < rounds; ++r) {
    double t0 = now_ns();
    for (long i = 0; i < count; ++i) check(read(null_fd, &byte, 1) == 0, "read");
    double t1 = now_ns();
    for (long i = 0; i < count; ++i) {
      values.values[0] = (unsigned char)(i & 1);
      check(ioctl(req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &values) == 0, "SET_LINE_VALUES");
    }
    double t2 = now_ns();
    for (long i = 0; i < count; ++i) check(ioctl(bus, I2C_RDWR, &set) == 1, "I2C_RDWR");
    double t3 = now_ns();
    for (long i = 0; i < count; ++i) {
      int fd = open("/dev/null", O_RDONLY);
      check(fd >= 0 && close(fd) == 0, "open /dev/null");
    }
    double t4 = now_ns();
    for (long i = 0; i < count; ++i) {
      int fd = open(argv[1], O_RDONLY);
      check(fd >= 0 && close(fd) == 0, argv[1]);
    }
    double t5 = now_ns();
    printf("%.1f %.1f %.1f %.1f %.1f\n", (t1 - t0) / count, (t2 - t1) / count, (t3 - t2) / count,
           (t4 - t3) / count, (t5 - t4) / count);
    fflush(stdout);
  }
  return 0;
}

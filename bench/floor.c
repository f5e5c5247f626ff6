/* The floor of every benchmarked operation: a C loop that makes exactly the
 * system calls of the operation, in the same order, and nothing else.
 *
 * The benchmark loads this library with ctypes and runs each loop for a
 * whole batch in one call, so the cost of crossing from Python into C is
 * paid once per batch, not once per operation. The calls go through the C
 * library's own entry points (ioctl, ppoll, read, write, open, close), the
 * same ones the device simulator stands in for, so a simulated request costs
 * the floor what it costs every other contender.
 *
 * Every loop returns 0, or -errno of the first call that failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* ---- GPIO: one line of a chip, character device uAPI v1 ---- */

/* The requests with which a GPIO line is taken: open the chip; with
 * `lorv_sequence`, as the GPIO constructor does, chip info, a line handle
 * (output, driven to 0) and line info; without it, as python-periphery
 * does, the line handle alone. The chip stays open as long as the line is
 * held, as it does for an instance. Returns the handle; *chip_fd gets the
 * chip's descriptor. */
EXPORT int floor_gpio_request(const char* chip, unsigned offset, const char* label,
                              int lorv_sequence, int* chip_fd) {
  int fd = open(chip, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  if (lorv_sequence && ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) goto failed;
  struct gpiohandle_request request;
  memset(&request, 0, sizeof request);
  request.lineoffsets[0] = offset;
  request.flags = GPIOHANDLE_REQUEST_OUTPUT;
  request.default_values[0] = 0;
  request.lines = 1;
  strncpy(request.consumer_label, label, sizeof request.consumer_label - 1);
  if (ioctl(fd, GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) goto failed;
  struct gpioline_info line;
  memset(&line, 0, sizeof line);
  line.line_offset = offset;
  if (lorv_sequence && ioctl(fd, GPIO_GET_LINEINFO_IOCTL, &line) < 0) {
    int err = errno;
    close(request.fd);
    close(fd);
    return -err;
  }
  *chip_fd = fd;
  return request.fd;
failed:;
  int err = errno;
  close(fd);
  return -err;
}

/* A GPIO instance's whole life without the instance: the four requests of
 * the constructor, then the two closes of the deallocator (handle, chip). */
EXPORT int floor_gpio_construct(const char* chip, unsigned offset, long n) {
  for (long i = 0; i < n; ++i) {
    int chip_fd = -1;
    int handle = floor_gpio_request(chip, offset, "floor", 1, &chip_fd);
    if (handle < 0) return handle;
    close(handle);
    close(chip_fd);
  }
  return 0;
}

EXPORT int floor_gpio_set(int handle, int value, long n) {
  for (long i = 0; i < n; ++i) {
    struct gpiohandle_data data;
    memset(&data, 0, sizeof data);
    data.values[0] = (uint8_t)value;
    if (ioctl(handle, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) return -errno;
  }
  return 0;
}

EXPORT int floor_gpio_get(int handle, long n) {
  for (long i = 0; i < n; ++i) {
    struct gpiohandle_data data;
    memset(&data, 0, sizeof data);
    if (ioctl(handle, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) return -errno;
  }
  return 0;
}

/* ---- I2C: one peripheral on an i2c-dev adapter ---- */

/* The requests with which an adapter is opened: with `lorv_sequence`, as
 * the I2CBus constructor does, open, I2C_SLAVE `address` and I2C_PEC off;
 * without it, as smbus2 and python-periphery do, open and I2C_FUNCS. */
EXPORT int floor_i2c_open(const char* adapter, unsigned address, int lorv_sequence) {
  int fd = open(adapter, O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  int failed;
  if (lorv_sequence) {
    failed = ioctl(fd, I2C_SLAVE, (unsigned long)address) < 0 || ioctl(fd, I2C_PEC, 0UL) < 0;
  } else {
    unsigned long funcs = 0;
    failed = ioctl(fd, I2C_FUNCS, &funcs) < 0;
  }
  if (failed) {
    int err = errno;
    close(fd);
    return -err;
  }
  return fd;
}

EXPORT int floor_i2c_construct(const char* adapter, long n) {
  for (long i = 0; i < n; ++i) {
    int fd = floor_i2c_open(adapter, 0, 1);
    if (fd < 0) return fd;
    close(fd);
  }
  return 0;
}

/* One I2C_RDWR with one message per operation. */
EXPORT int floor_i2c_transfer(int fd, unsigned address, int reading, uint8_t* buffer,
                              unsigned length, long n) {
  for (long i = 0; i < n; ++i) {
    struct i2c_msg message;
    memset(&message, 0, sizeof message);
    message.addr = (uint16_t)address;
    message.flags = reading ? I2C_M_RD : 0;
    message.len = (uint16_t)length;
    message.buf = buffer;
    struct i2c_rdwr_ioctl_data request;
    request.msgs = &message;
    request.nmsgs = 1;
    if (ioctl(fd, I2C_RDWR, &request) < 0) return -errno;
  }
  return 0;
}

/* ---- Serial: a tty in raw blocking mode ---- */

/* The speed and framing go through struct termios2 (<asm/termbits.h>),
 * whose definitions collide with the C library's <termios.h>: that part is
 * floor_termios2.c. */
int floor_write_line_settings(int fd, unsigned baud);

/* SerialBus.open: open, TIOCEXCL, tcgetattr, cfmakeraw, tcsetattr, tcgetattr
 * (the read-back), F_SETFL 0, then TCGETS2 and TCSETS2. The termios steps go
 * through the C library's functions, as SerialBus does, so they make the
 * same system calls (this C library's tcsetattr reads the settings back
 * itself). */
EXPORT int floor_serial_open(const char* path, unsigned baud) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct termios wanted, applied;
  if (ioctl(fd, TIOCEXCL) < 0 || tcgetattr(fd, &wanted) != 0) goto failed;
  wanted.c_cflag |= CREAD | CLOCAL;
  cfmakeraw(&wanted);
  (void)tcsetattr(fd, TCSANOW, &wanted);
  if (tcgetattr(fd, &applied) != 0 || fcntl(fd, F_SETFL, 0) != 0) goto failed;
  if (floor_write_line_settings(fd, baud) != 0) goto failed;
  return fd;
failed:;
  int err = errno;
  (void)ioctl(fd, TIOCNXCL);
  close(fd);
  return -err;
}

/* SerialBus open and close: the open sequence, then TIOCNXCL and close. */
EXPORT int floor_serial_open_close(const char* path, unsigned baud, long n) {
  for (long i = 0; i < n; ++i) {
    int fd = floor_serial_open(path, baud);
    if (fd < 0) return fd;
    (void)ioctl(fd, TIOCNXCL);
    close(fd);
  }
  return 0;
}

EXPORT int floor_serial_input_waiting(int fd, long n) {
  for (long i = 0; i < n; ++i) {
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) < 0) return -errno;
  }
  return 0;
}

/* A readiness check that does not wait: ppoll with a zero timeout and an
 * empty signal mask. 1 ready, 0 not yet, -errno. */
static int ready(int fd, short event) {
  struct pollfd entry = {fd, event, 0};
  const struct timespec no_wait = {0, 0};
  sigset_t none;
  sigemptyset(&none);
  int r = ppoll(&entry, 1, &no_wait, &none);
  if (r < 0) return errno == EINTR || errno == EAGAIN ? 0 : -errno;
  return r == 1 && entry.revents == event;
}

/* Writes `length` bytes one at a time, each after its own readiness check,
 * trying a byte again at once while the tty cannot take it; n times. */
EXPORT int floor_serial_write(int fd, const uint8_t* data, long length, long n) {
  for (long i = 0; i < n; ++i) {
    for (long k = 0; k < length; ++k) {
      for (;;) {
        int r = ready(fd, POLLOUT);
        if (r < 0) return r;
        if (r == 0) continue;
        if (write(fd, data + k, 1) < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return -errno;
        }
        break;
      }
    }
  }
  return 0;
}

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Reads up to `length` bytes one at a time, each after its own readiness
 * check, trying again at once while no byte is there, until `timeout`
 * seconds have passed. Returns the count read, or -errno. */
EXPORT long floor_serial_read(int fd, uint8_t* buffer, long length, double timeout) {
  const double deadline = now_seconds() + timeout;
  long got = 0;
  while (got < length) {
    int r = ready(fd, POLLIN);
    if (r < 0) return r;
    if (r == 1) {
      ssize_t count = read(fd, buffer + got, 1);
      if (count == 1) {
        ++got;
        continue;
      }
      if (count < 0 && errno != EAGAIN && errno != EINTR) return -errno;
    }
    if (now_seconds() > deadline) break;
  }
  return got;
}

/* ---- The cost of memory touched again after a system call ---- */

/* n times: FIONREAD on fd (none when fd < 0), then one byte read from each
 * of `pages` pages of `memory`, a page apart. On a board the system call
 * leaves the memory's address translations where they were; an emulator
 * that forgets them on every entry to the kernel pays for each page again
 * after each call, which shows as time beyond that of the two parts alone.
 * Returns the sum of the bytes read (so that no read is left out), or
 * -errno of the first call that failed. */
EXPORT long floor_syscall_then_pages(int fd, const uint8_t* memory, long pages, long n) {
  long sum = 0;
  for (long i = 0; i < n; ++i) {
    if (fd >= 0) {
      int count = 0;
      if (ioctl(fd, FIONREAD, &count) < 0) return -errno;
    }
    for (long p = 0; p < pages; ++p) sum += ((const volatile uint8_t*)memory)[p * 4096];
  }
  return sum & 0x7fffffff;
}

/*
 * Answers the ioctl calls of the code under test from fake I2C adapters and GPIO chips. Each fake
 * registers itself on construction and recognises its descriptors by the identity of a temporary
 * file. The ioctl defined at the end offers a request to the adapters, then the chips, and passes
 * it to the kernel if none claims it. Fakes record what they are asked, so tests can inspect it,
 * and reply as their fields dictate.
 */
#include "fake_devices.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace testing_support {
namespace {

// The pointers are not owned: a fake adds itself when constructed and removes itself when
// destroyed.
std::vector<FakeI2cAdapter*>& adapters() {
  static std::vector<FakeI2cAdapter*> all;
  return all;
}

std::vector<FakeGpioChip*>& chips() {
  static std::vector<FakeGpioChip*> all;
  return all;
}

// Fails the way a system call does, with -1 and errno, which keeps it distinct from the -2 that
// means "not my descriptor".
int refuse(int error) {
  errno = error;
  return -1;
}

}  // namespace

// Only the file's device and inode numbers are kept; the descriptor is closed because the code
// under test opens the path itself.
FakeFile::FakeFile() {
  char name[] = "/tmp/lorv-unit-fake-XXXXXX";
  const int fd = ::mkstemp(name);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
  if (fd >= 0) ::close(fd);
  path_ = name;
}

FakeFile::~FakeFile() { ::unlink(path_.c_str()); }

// Comparing device and inode recognises any descriptor of this file, however often it was opened
// or duplicated.
bool FakeFile::is(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

FakeI2cAdapter::FakeI2cAdapter() { adapters().push_back(this); }
FakeI2cAdapter::~FakeI2cAdapter() { std::erase(adapters(), this); }

int FakeI2cAdapter::answer(int fd, unsigned long request, unsigned long arg) {
  if (!file_.is(fd)) return -2;
  switch (request) {
    case I2C_SLAVE:
      // Recorded before the checks, so refused bindings are visible to tests as well.
      bindings.push_back({fd, request, arg});
      // Seven-bit addresses only, without I2C_TENBIT.
      if (arg > 0x7F) return refuse(EINVAL);
      if (claimed_by_driver.contains(static_cast<std::uint16_t>(arg))) return refuse(EBUSY);
      return 0;
    case I2C_PEC: bindings.push_back({fd, request, arg}); return 0;
    case I2C_RDWR: {
      const auto* data = reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg);
      for (std::uint32_t i = 0; i < data->nmsgs; ++i) {
        i2c_msg& msg = data->msgs[i];
        I2cMessage seen{fd, data->nmsgs, msg.addr, msg.flags, msg.len, {}};
        if (!(msg.flags & I2C_M_RD)) seen.written.assign(msg.buf, msg.buf + msg.len);
        // Messages are recorded even when the transfer is set to fail; in that case the read
        // buffers stay untouched.
        messages.push_back(seen);
        // Read bytes count up from `first_read_byte` and wrap at 256: starting at 0xFE, four bytes
        // are FE, FF, 00, 01.
        if (transfer_errno == 0 && (msg.flags & I2C_M_RD)) {
          for (std::uint16_t j = 0; j < msg.len; ++j)
            msg.buf[j] = static_cast<std::uint8_t>(first_read_byte + j);
        }
      }
      if (transfer_errno != 0) return refuse(transfer_errno);
      // On success I2C_RDWR returns the number of messages, not zero.
      return static_cast<int>(data->nmsgs);
    }
    default: return refuse(ENOTTY);
  }
}

FakeGpioChip::FakeGpioChip(std::uint32_t line_count) : lines(line_count) {
  chips().push_back(this);
}
FakeGpioChip::~FakeGpioChip() { std::erase(chips(), this); }

// Two files take part: `chip_` is the chip device itself, and `handle_` backs the descriptors
// given out for requested lines.
int FakeGpioChip::answer(int fd, unsigned long request, unsigned long arg) {
  if (chip_.is(fd)) {
    switch (request) {
      case GPIO_GET_CHIPINFO_IOCTL: {
        auto* info = reinterpret_cast<gpiochip_info*>(arg);
        std::strcpy(info->name, "gpiochip9");
        std::strcpy(info->label, "lorv-unit");
        info->lines = lines;
        return 0;
      }
      case GPIO_GET_LINEINFO_IOCTL: {
        auto* info = reinterpret_cast<gpioline_info*>(arg);
        info_queries.push_back(info->line_offset);
        // Valid offsets run from 0 to `lines` - 1; the query has been recorded either way.
        if (info->line_offset >= lines) return refuse(EINVAL);
        if (line_info_refused.contains(info->line_offset)) return refuse(EIO);
        info->flags = active_low.contains(info->line_offset) ? GPIOLINE_FLAG_ACTIVE_LOW : 0;
        return 0;
      }
      case GPIO_GET_LINEHANDLE_IOCTL: {
        auto* req = reinterpret_cast<gpiohandle_request*>(arg);
        GpioLineRequest seen{};
        std::copy(std::begin(req->lineoffsets), std::end(req->lineoffsets), seen.offsets.begin());
        seen.flags = req->flags;
        std::copy(std::begin(req->default_values), std::end(req->default_values),
                  seen.defaults.begin());
        std::copy(std::begin(req->consumer_label), std::end(req->consumer_label),
                  seen.label.begin());
        seen.lines = req->lines;
        // Stored ahead of the refusals below, so a test can examine a request that failed.
        requests.push_back(seen);
        if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return refuse(EINVAL);
        if (held_elsewhere.contains(req->lineoffsets[0])) return refuse(EBUSY);
        // A fresh descriptor on the handle's file, so later value requests on it match `handle_`.
        // It belongs to the caller, who has to close it.
        req->fd = ::open(handle_.path().c_str(), O_RDONLY | O_CLOEXEC);
        return req->fd < 0 ? -1 : 0;
      }
      default: return refuse(ENOTTY);
    }
  }
  if (handle_.is(fd)) {
    auto* data = reinterpret_cast<gpiohandle_data*>(arg);
    switch (request) {
      // Only the first line's value is modelled. A read returns `level`, which the last write set,
      // so a driven value reads back.
      case GPIOHANDLE_GET_LINE_VALUES_IOCTL: data->values[0] = level; return 0;
      case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
        written.push_back(data->values[0]);
        level = data->values[0];
        return 0;
      default: return refuse(ENOTTY);
    }
  }
  return -2;
}

}  // namespace testing_support

// Every ioctl(2) made by code in this executable comes here first.
extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list args;
  va_start(args, request);
  const unsigned long arg = va_arg(args, unsigned long);
  va_end(args);
  for (auto* adapter : testing_support::adapters()) {
    if (const int r = adapter->answer(fd, request, arg); r != -2) return r;
  }
  for (auto* chip : testing_support::chips()) {
    if (const int r = chip->answer(fd, request, arg); r != -2) return r;
  }
  // Uses the raw system call, because calling ioctl by name would come straight back into this
  // function.
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

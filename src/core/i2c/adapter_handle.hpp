// The i2c-dev adapter file through which one peripheral is reached.
//
// Every transfer is one I2C_RDWR request carrying one message, which the
// adapter turns into one bus transaction: START, address, data, STOP. The
// kernel's binding of the file (I2C_SLAVE) is only consulted by the plain
// read(2)/write(2) path, but binding anyway makes the kernel refuse an
// address that a kernel driver has claimed or that needs ten-bit mode,
// before anything is put on the bus.
#pragma once

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/owned_fd.hpp"
#include "support/result.hpp"

namespace lorv {

class AdapterHandle {
 public:
  // Opens the adapter at `path` for the peripheral at `address`. The file is
  // bound to address 0 for now: opening proves that the adapter exists and
  // speaks i2c-dev, and the peripheral's own address reaches the kernel with
  // the first transfer. The error is the errno of the failing call; the file
  // is closed again on failure. A path with a zero byte fails with EINVAL
  // before any system call.
  static Result<AdapterHandle, int> open(std::string_view path, std::uint16_t address);

  // One read message of buffer.size() bytes from the peripheral.
  Result<Done, int> read_into(std::span<std::uint8_t> buffer) {
    if (buffer.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
    return transfer(I2C_M_RD, static_cast<std::uint16_t>(buffer.size()), buffer.data());
  }

  // One write message. More than 65535 bytes cannot be described by the
  // message's 16-bit length and fail with EMSGSIZE, with no system call.
  Result<Done, int> write_from(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > std::numeric_limits<std::uint16_t>::max()) return fail(EMSGSIZE);
    // The kernel only reads from a message without I2C_M_RD; the pointer is
    // non-const merely because struct i2c_msg serves both directions.
    return transfer(0, static_cast<std::uint16_t>(bytes.size()),
                    const_cast<std::uint8_t*>(bytes.data()));
  }

 private:
  AdapterHandle(std::string path, OwnedFd fd, std::uint16_t address) noexcept
      : path_(std::move(path)), fd_(std::move(fd)), address_(address) {}

  // One complete open: open(2) O_RDWR | O_CLOEXEC (repeated while
  // interrupted by a signal), then I2C_SLAVE with `binding` and I2C_PEC off,
  // each once.
  static Result<OwnedFd, int> open_bound(const std::string& path, std::uint16_t binding);

  // Until a transfer has bound the file to the peripheral, each transfer
  // first opens the adapter anew at its address and only then gives up the
  // old file, which stays untouched if that fails. Then one I2C_RDWR with
  // the single message. No retries. Inline, with the binding out of line:
  // a transfer is one system call, and a call of its own would cost a
  // fifth of the rest of I2CBus.write.
  Result<Done, int> transfer(std::uint16_t flags, std::uint16_t length, std::uint8_t* bytes) {
    if (!bound_) [[unlikely]] {
      if (auto bound = bind_to_peripheral(); !bound) return bound;
    }
    i2c_msg message{};
    message.addr = address_;
    message.flags = flags;
    message.len = length;
    message.buf = bytes;
    i2c_rdwr_ioctl_data request{};
    request.msgs = &message;
    request.nmsgs = 1;
    if (::ioctl(fd_.get(), I2C_RDWR, &request) == -1) [[unlikely]] return fail(errno);
    return Done{};
  }
  // Opens the adapter anew at the peripheral's address and puts that file
  // in place of the old one, which stays untouched if that fails.
  Result<Done, int> bind_to_peripheral();

  std::string path_;  // kept for opening the adapter again at the peripheral's address
  OwnedFd fd_;
  std::uint16_t address_;  // the peripheral's
  bool bound_ = false;     // whether fd_ is bound to address_ yet
};

}  // namespace lorv

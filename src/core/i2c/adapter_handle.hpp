// The i2c-dev adapter file through which one peripheral is reached.
//
// Every transfer is one I2C_RDWR request carrying one message, which the
// adapter turns into one bus transaction: START, address, data, STOP. The
// kernel's binding of the file (I2C_SLAVE) is only consulted by the plain
// read(2)/write(2) path, but binding anyway makes the kernel refuse an
// address that a kernel driver has claimed or that needs ten-bit mode,
// before anything is put on the bus.
#pragma once

#include <cstdint>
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
  Result<Done, int> read_into(std::span<std::uint8_t> buffer);

  // One write message. More than 65535 bytes cannot be described by the
  // message's 16-bit length and fail with EMSGSIZE, with no system call.
  Result<Done, int> write_from(std::span<const std::uint8_t> bytes);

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
  // the single message. No retries.
  Result<Done, int> transfer(std::uint16_t flags, std::uint16_t length, std::uint8_t* bytes);

  std::string path_;  // kept for opening the adapter again at the peripheral's address
  OwnedFd fd_;
  std::uint16_t address_;  // the peripheral's
  bool bound_ = false;     // whether fd_ is bound to address_ yet
};

}  // namespace lorv

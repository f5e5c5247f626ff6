// One i2c-dev adapter file, bound to the address of the peripheral it talks to.
//
// Every transfer is one I2C_RDWR request carrying one message, which the
// adapter turns into one bus transaction: START, address, data, STOP. The
// kernel's binding of the file (I2C_SLAVE) is only consulted by the plain
// read(2)/write(2) path, but binding anyway makes the kernel refuse an
// address that a kernel driver has claimed or that needs ten-bit mode,
// before anything is put on the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "support/owned_fd.hpp"
#include "support/result.hpp"

namespace lorv {

class AdapterHandle {
 public:
  // open(2) O_RDWR | O_CLOEXEC (repeated while interrupted by a signal), then
  // I2C_SLAVE with `address` and I2C_PEC off, each once. The error is the
  // errno of the failing call; the file is closed again on failure. A path
  // with a zero byte fails with EINVAL before any system call.
  static Result<AdapterHandle, int> open(std::string_view path, std::uint16_t address);

  // One read message of buffer.size() bytes from the peripheral at `address`.
  Result<Done, int> read_into(std::uint16_t address, std::span<std::uint8_t> buffer);

  // One write message. More than 65535 bytes cannot be described by the
  // message's 16-bit length and fail with EMSGSIZE, with no system call.
  Result<Done, int> write_from(std::uint16_t address, std::span<const std::uint8_t> bytes);

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  // The address of the last binding made for a transfer; none before the
  // first one succeeded.
  [[nodiscard]] std::optional<std::uint16_t> bound_address() const noexcept { return bound_; }

 private:
  AdapterHandle(std::string path, OwnedFd fd, std::uint16_t slave_address) noexcept
      : path_(std::move(path)), fd_(std::move(fd)), slave_address_(slave_address) {}

  // Binds to `address` if this handle is not bound to it yet, by opening the
  // adapter anew at that address (the old file stays untouched if that
  // fails), then issues one I2C_RDWR with a single message. No retries.
  Result<Done, int> transfer(std::uint16_t address, std::uint16_t flags, std::uint16_t length,
                             std::uint8_t* bytes);

  std::string path_;  // kept for opening the adapter again at a new address
  OwnedFd fd_;
  std::uint16_t slave_address_;
  std::optional<std::uint16_t> bound_;
};

}  // namespace lorv

// A GPIO chip and its lines through the GPIO character device, uAPI v1.
//
// The chip's descriptor is shared: every line taken from the chip, and every
// line information and line handle made from a line, keeps it open, and it is
// closed exactly once, when the last of them goes. The kernel resolves line
// requests against the chip's descriptor, while a line handle is a descriptor
// of its own that returns the line to the kernel when it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "gpio/gpio_error.hpp"
#include "support/owned_fd.hpp"
#include "support/result.hpp"

namespace lorv {

class GpioLine;

class GpioChip {
 public:
  // Takes over the descriptor of a chip that reported `line_count` lines.
  static GpioChip adopt(OwnedFd fd, std::uint32_t line_count);

  // The line at `offset`, or OffsetOutOfRange when the chip has no such line.
  // Asks nothing of the kernel.
  Result<GpioLine, GpioError> line(std::uint32_t offset) const;

  [[nodiscard]] int fd() const noexcept;
  [[nodiscard]] std::uint32_t line_count() const noexcept;

 private:
  struct Device {
    OwnedFd fd;
    std::uint32_t line_count;
  };
  explicit GpioChip(std::shared_ptr<const Device> device) noexcept : device_(std::move(device)) {}

  std::shared_ptr<const Device> device_;
};

// open(2) O_RDONLY | O_CLOEXEC (repeated while interrupted by a signal), then
// GPIO_GET_CHIPINFO_IOCTL for the number of lines. A path with a zero byte
// fails with OpenFailed(kNulInPath) before any system call. A chip whose
// information cannot be read is closed before the error is returned.
Result<GpioChip, GpioError> open_chip(std::string_view path);

class GpioLine {
 public:
  GpioLine(GpioChip chip, std::uint32_t offset) noexcept
      : chip_(std::move(chip)), offset_(offset) {}

  [[nodiscard]] const GpioChip& chip() const noexcept { return chip_; }
  [[nodiscard]] std::uint32_t offset() const noexcept { return offset_; }

 private:
  GpioChip chip_;
  std::uint32_t offset_;
};

class GpioLineInfo {
 public:
  GpioLineInfo(GpioLine line, std::uint32_t flags) noexcept
      : line_(std::move(line)), flags_(flags) {}

  [[nodiscard]] const GpioLine& line() const noexcept { return line_; }
  // GPIOLINE_FLAG_* as the kernel reported them.
  [[nodiscard]] std::uint32_t flags() const noexcept { return flags_; }
  [[nodiscard]] bool active_low() const noexcept;

 private:
  GpioLine line_;
  std::uint32_t flags_;
};

// Owns the descriptor of a granted line request.
class GpioLineHandle {
 public:
  GpioLineHandle(GpioLine line, OwnedFd fd) noexcept : line_(std::move(line)), fd_(std::move(fd)) {}

  [[nodiscard]] const GpioLine& line() const noexcept { return line_; }
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  GpioLine line_;
  OwnedFd fd_;
};

// GPIO_GET_LINEINFO_IOCTL for the line.
Result<GpioLineInfo, GpioError> line_info(const GpioLine& line);

// GPIO_GET_LINEHANDLE_IOCTL for this one line with GPIOHANDLE_REQUEST_*
// `flags`, `default_value` (used by an output request) and the consumer label
// (cut to 31 bytes).
Result<GpioLineHandle, GpioError> request_line(const GpioLine& line, std::uint32_t flags,
                                               std::uint8_t default_value,
                                               std::string_view consumer);

// GPIOHANDLE_GET_LINE_VALUES_IOCTL / GPIOHANDLE_SET_LINE_VALUES_IOCTL: the
// value of the handle's single line, as the kernel reports it (already
// inverted by the kernel for a request made active-low, which ours never is).
Result<std::uint8_t, GpioError> read_value(const GpioLineHandle& handle);
Result<Done, GpioError> write_value(const GpioLineHandle& handle, std::uint8_t value);

}  // namespace lorv

// One GPIO line requested as an output and driven as a logical pin, through
// the GPIO character device, uAPI v1.
//
// High and low mean the line's active and inactive level, so on a line that
// the board describes as active-low (a LED wired to the supply, say) "high"
// drives the wire low. The active-low flag is read once, right after the
// request, and never refreshed.
#pragma once

#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "gpio/gpio_error.hpp"
#include "support/owned_fd.hpp"
#include "support/result.hpp"

namespace lorv {

// The value to write for a logical level: 1 for high on a normal line, 0 on
// an active-low one; low is the opposite.
inline std::uint8_t line_value_for(bool high, bool active_low) noexcept {
  return high != active_low ? 1 : 0;
}

// Whether a value read means high: exactly the value line_value_for(true)
// would write. Any value other than 0 or 1 is not high.
inline bool value_is_high(std::uint8_t value, bool active_low) noexcept {
  return value == line_value_for(true, active_low);
}

// The consumer label our requests carry.
inline constexpr std::string_view kGpioConsumerLabel = "gpio";

class GpioPin {
 public:
  // Requests line `offset` of the chip at `path` as an output:
  //   open(2) O_RDONLY | O_CLOEXEC, repeated while interrupted by a signal
  //     (a path with a zero byte fails with OpenFailed(kNulInPath) first);
  //   GPIO_GET_CHIPINFO_IOCTL for the number of lines, then the offset is
  //     checked against it (OffsetOutOfRange, no request made);
  //   GPIO_GET_LINEHANDLE_IOCTL for this one line, GPIOHANDLE_REQUEST_OUTPUT,
  //     default value 0, consumer label "gpio";
  //   GPIO_GET_LINEINFO_IOCTL for the active-low flag.
  // Every request is made once; errno is taken before anything is closed.
  // A failure closes what was opened, the line handle before the chip.
  static Result<GpioPin, GpioError> request_output(std::string_view path, std::uint32_t offset);

  // GPIOHANDLE_SET_LINE_VALUES_IOCTL with the level's value. Inline, as
  // is_high: each is one system call, and a call of its own would cost a
  // third of the rest of the method.
  Result<Done, GpioError> drive(bool high) {
    gpiohandle_data data{};
    data.values[0] = line_value_for(high, active_low_);
    if (::ioctl(handle_.get(), GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) [[unlikely]] {
      return fail(GpioError::ioctl_failed(GpioOp::SetLineValue, errno));
    }
    return Done{};
  }
  // GPIOHANDLE_GET_LINE_VALUES_IOCTL: whether the line is at its high level.
  Result<bool, GpioError> is_high() const {
    // The kernel reports the value as it is on the line (it would invert
    // only for a request made active-low, which ours never is).
    gpiohandle_data data{};
    if (::ioctl(handle_.get(), GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) [[unlikely]] {
      return fail(GpioError::ioctl_failed(GpioOp::GetLineValue, errno));
    }
    return value_is_high(data.values[0], active_low_);
  }

 private:
  GpioPin(OwnedFd chip, OwnedFd handle, bool active_low) noexcept
      : chip_(std::move(chip)), handle_(std::move(handle)), active_low_(active_low) {}

  // The kernel resolves line requests against the chip's descriptor, and
  // the line handle is a descriptor of its own that gives the line back when
  // it is closed. Both stay open for the pin's life; members go in reverse
  // order, so the handle is closed before the chip.
  OwnedFd chip_;
  OwnedFd handle_;
  bool active_low_;
};

}  // namespace lorv

// A requested GPIO line driven as a logical pin: high and low mean the
// line's active and inactive level, so on a line that the board describes
// as active-low (a LED wired to the supply, say) "high" drives the wire low.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "gpio/gpio_chip.hpp"
#include "gpio/gpio_error.hpp"
#include "support/result.hpp"

namespace lorv {

// The value to write for a logical level: 1 for high on a normal line, 0 on
// an active-low one; low is the opposite.
std::uint8_t line_value_for(bool high, bool active_low) noexcept;

// Whether a value read means high: exactly the value line_value_for(true)
// would write. Any value other than 0 or 1 is not high.
bool value_is_high(std::uint8_t value, bool active_low) noexcept;

class GpioPin {
 public:
  // Reads the line information of the handle's line once (its active-low
  // flag is never refreshed). On failure the handle is released at once.
  static Result<GpioPin, GpioError> make(GpioLineHandle&& handle);

  Result<Done, GpioError> drive_high();
  Result<Done, GpioError> drive_low();
  Result<bool, GpioError> is_high() const;

  [[nodiscard]] const GpioLineHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] const GpioLineInfo& info() const noexcept { return info_; }

 private:
  GpioPin(GpioLineHandle handle, GpioLineInfo info) noexcept
      : handle_(std::move(handle)), info_(std::move(info)) {}

  GpioLineHandle handle_;
  GpioLineInfo info_;
};

// The consumer label our requests carry.
inline constexpr std::string_view kGpioConsumerLabel = "gpio";

// Opens the chip at `path`, takes the line at `offset`, requests it as an
// output with default value 0 and label "gpio", and makes the pin driver.
// The chip's own share is dropped on return; the pin keeps the chip open
// through its handle and line information. Nothing stays open on failure.
Result<GpioPin, GpioError> request_output_pin(std::string_view path, std::uint32_t offset);

}  // namespace lorv

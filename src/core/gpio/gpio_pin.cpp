#include "gpio/gpio_pin.hpp"

#include <linux/gpio.h>

namespace lorv {

std::uint8_t line_value_for(bool high, bool active_low) noexcept {
  return high != active_low ? 1 : 0;
}

bool value_is_high(std::uint8_t value, bool active_low) noexcept {
  return value == line_value_for(true, active_low);
}

Result<GpioPin, GpioError> GpioPin::make(GpioLineHandle&& handle) {
  // Taken over here, so that a failure below closes it before returning.
  GpioLineHandle owned = std::move(handle);
  auto info = line_info(owned.line());
  if (!info) return fail(std::move(info.error()));
  return GpioPin(std::move(owned), std::move(*info));
}

Result<Done, GpioError> GpioPin::drive_high() {
  return write_value(handle_, line_value_for(true, info_.active_low()));
}

Result<Done, GpioError> GpioPin::drive_low() {
  return write_value(handle_, line_value_for(false, info_.active_low()));
}

Result<bool, GpioError> GpioPin::is_high() const {
  auto value = read_value(handle_);
  if (!value) return fail(std::move(value.error()));
  return value_is_high(*value, info_.active_low());
}

Result<GpioPin, GpioError> request_output_pin(std::string_view path, std::uint32_t offset) {
  auto chip = open_chip(path);
  if (!chip) return fail(std::move(chip.error()));
  auto line = chip->line(offset);
  if (!line) return fail(std::move(line.error()));
  auto handle = request_line(*line, GPIOHANDLE_REQUEST_OUTPUT, 0, kGpioConsumerLabel);
  if (!handle) return fail(std::move(handle.error()));
  return GpioPin::make(std::move(*handle));
}

}  // namespace lorv

/*
 * Goes from a path and an offset to a ready output pin in one pass, without a GpioChip. The line
 * count must be known before the offset is checked, and the request comes before the flag query.
 * Every early return releases what is open through OwnedFd. The flag found last is what drive and
 * is_high use to translate between logical levels and line values.
 */
#include "gpio/gpio_pin.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

#include "gpio/consumer_label.hpp"

namespace lorv {

static_assert(sizeof(gpiohandle_request{}.consumer_label) == kConsumerLabelSize);


Result<GpioPin, GpioError> GpioPin::request_output(std::string_view path, std::uint32_t offset) {
  if (path.find('\0') != std::string_view::npos) {
    return fail(GpioError::open_failed(OsError::with_message(std::string(kNulInPath))));
  }
  const std::string c_path(path);

  int raw = -1;
  do {
    raw = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(GpioError::open_failed(OsError::from_errno(errno)));
  OwnedFd chip(raw);

  gpiochip_info chip_info{};
  if (::ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &chip_info) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetChipInfo, errno));
  }
  if (offset >= chip_info.lines) return fail(GpioError::offset_out_of_range(offset));

  gpiohandle_request request{};
  request.lineoffsets[0] = offset;
  request.flags = GPIOHANDLE_REQUEST_OUTPUT;
  // This is a raw line value, as the request carries no active-low flag: an active-low line
  // therefore starts at its logical high, and any other at low.
  request.default_values[0] = 0;
  request.lines = 1;
  copy_consumer_label(kGpioConsumerLabel, request.consumer_label);
  if (::ioctl(chip.get(), GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetLineHandle, errno));
  }
  // Declared after the chip, so a failure below closes the handle first.
  OwnedFd handle(request.fd);

  gpioline_info line_info{};
  line_info.line_offset = offset;
  if (::ioctl(chip.get(), GPIO_GET_LINEINFO_IOCTL, &line_info) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetLineInfo, errno));
  }
  const bool active_low = (line_info.flags & GPIOLINE_FLAG_ACTIVE_LOW) != 0;
  return GpioPin(std::move(chip), std::move(handle), active_low);
}

}  // namespace lorv

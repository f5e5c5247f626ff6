/*
 * Opens a GPIO character device, hands out its lines, and queries, requests, reads and writes
 * them, with one ioctl for each kernel operation. The path runs from open_chip through adopt to
 * line(), whose GpioLine goes to line_info or request_line. Those two ask the chip's descriptor,
 * while read_value and write_value use the descriptor inside the granted handle. A failed ioctl
 * comes back as a GpioError naming the operation and its errno.
 */
#include "gpio/gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <string>

#include "gpio/consumer_label.hpp"

namespace lorv {

// Ties the project's label size to the kernel's field, so a header that disagrees stops the build.
// sizeof does not evaluate its operand, so no request is created.
static_assert(sizeof(gpiohandle_request{}.consumer_label) == kConsumerLabelSize);

GpioChip GpioChip::adopt(OwnedFd fd, std::uint32_t line_count) {
  // Copies of the chip share this one Device; being const, its descriptor and line count cannot be
  // changed through any of them.
  return GpioChip(std::make_shared<const Device>(Device{std::move(fd), line_count}));
}

int GpioChip::fd() const noexcept { return device_->fd.get(); }

std::uint32_t GpioChip::line_count() const noexcept { return device_->line_count; }

Result<GpioLine, GpioError> GpioChip::line(std::uint32_t offset) const {
  // Offsets count from 0: with 8 lines, 7 is accepted and 8 is refused, and a chip reporting 0
  // lines refuses every offset.
  if (offset >= device_->line_count) return fail(GpioError::offset_out_of_range(offset));
  return GpioLine(*this, offset);
}

Result<GpioChip, GpioError> open_chip(std::string_view path) {
  // c_str() would end at an embedded zero, so open would be given a shortened path, possibly
  // naming another file.
  if (path.find('\0') != std::string_view::npos) {
    return fail(GpioError::open_failed(OsError::with_message(std::string(kNulInPath))));
  }
  const std::string c_path(path);

  int raw = -1;
  do {
    raw = ::open(c_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(GpioError::open_failed(OsError::from_errno(errno)));
  OwnedFd fd(raw);

  gpiochip_info info{};
  if (::ioctl(fd.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    // errno is taken here, before the descriptor's close could change it.
    return fail(GpioError::ioctl_failed(GpioOp::GetChipInfo, errno));
  }
  return GpioChip::adopt(std::move(fd), info.lines);
}

bool GpioLineInfo::active_low() const noexcept { return (flags_ & GPIOLINE_FLAG_ACTIVE_LOW) != 0; }

Result<GpioLineInfo, GpioError> line_info(const GpioLine& line) {
  gpioline_info info{};
  info.line_offset = line.offset();
  if (::ioctl(line.chip().fd(), GPIO_GET_LINEINFO_IOCTL, &info) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetLineInfo, errno));
  }
  return GpioLineInfo(line, info.flags);
}

Result<GpioLineHandle, GpioError> request_line(const GpioLine& line, std::uint32_t flags,
                                               std::uint8_t default_value,
                                               std::string_view consumer) {
  gpiohandle_request request{};
  request.lineoffsets[0] = line.offset();
  request.flags = flags;
  request.default_values[0] = default_value;
  request.lines = 1;
  copy_consumer_label(consumer, request.consumer_label);
  if (::ioctl(line.chip().fd(), GPIO_GET_LINEHANDLE_IOCTL, &request) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetLineHandle, errno));
  }
  // Only a successful request fills in fd. Wrapping it before the check could take ownership of
  // the initial 0 and close descriptor 0.
  return GpioLineHandle(line, OwnedFd(request.fd));
}

Result<std::uint8_t, GpioError> read_value(const GpioLineHandle& handle) {
  gpiohandle_data data{};
  if (::ioctl(handle.fd(), GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::GetLineValue, errno));
  }
  return data.values[0];
}

Result<Done, GpioError> write_value(const GpioLineHandle& handle, std::uint8_t value) {
  gpiohandle_data data{};
  // The value goes out as given; unlike GpioPin::drive, nothing here consults the line's
  // active-low flag.
  data.values[0] = value;
  if (::ioctl(handle.fd(), GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
    return fail(GpioError::ioctl_failed(GpioOp::SetLineValue, errno));
  }
  return Done{};
}

}  // namespace lorv

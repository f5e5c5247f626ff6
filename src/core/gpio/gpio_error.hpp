// The failure of any GPIO character-device operation, with the text that is
// shown to the user as the whole message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "errtext/os_error.hpp"

namespace lorv {

// The requests that can fail, one per ioctl of the GPIO uAPI (v1) in use.
enum class GpioOp {
  GetChipInfo,    // GPIO_GET_CHIPINFO_IOCTL
  GetLineInfo,    // GPIO_GET_LINEINFO_IOCTL
  GetLineHandle,  // GPIO_GET_LINEHANDLE_IOCTL
  GetLineValue,   // GPIOHANDLE_GET_LINE_VALUES_IOCTL
  SetLineValue,   // GPIOHANDLE_SET_LINE_VALUES_IOCTL
};

// "get chip info", "get line info", "get line handle", "get line value",
// "set line value".
std::string_view gpio_op_name(GpioOp op);

class GpioError {
 public:
  struct OpenFailed {
    OsError error;
  };
  struct IoctlFailed {
    GpioOp op;
    int errno_value;
  };
  struct OffsetOutOfRange {
    std::uint32_t offset;
  };
  using Kind = std::variant<OpenFailed, IoctlFailed, OffsetOutOfRange>;

  static GpioError open_failed(OsError error) { return GpioError(OpenFailed{std::move(error)}); }
  static GpioError ioctl_failed(GpioOp op, int errno_value) {
    return GpioError(IoctlFailed{op, errno_value});
  }
  static GpioError offset_out_of_range(std::uint32_t offset) {
    return GpioError(OffsetOutOfRange{offset});
  }

  // OpenFailed: the OS error text alone.
  // IoctlFailed: "Ioctl to get line handle failed: EBUSY: Device or resource busy".
  // OffsetOutOfRange: "Offset 8 is out of range".
  std::string text() const;

 private:
  explicit GpioError(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

}  // namespace lorv

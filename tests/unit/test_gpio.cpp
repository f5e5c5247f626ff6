// GPIO error texts, the consumer label, the active-low levels, and chips
// that cannot be opened. This machine has no GPIO chip; the null device
// stands in for a file that refuses every GPIO request.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "fd_count.hpp"
#include "gpio/consumer_label.hpp"
#include "gpio/gpio_pin.hpp"

namespace {

using lorv::GpioError;
using lorv::GpioOp;
using testing_support::open_fd_count;

// The operation chooses the words before the colon and the errno catalogue those after it, so 200,
// which has no entry, ends in the fallback. A failed open carries an OS error instead and shows
// the C library's message with its number.
TEST(GpioPin, GpioErrorTexts) {
  struct Row {
    GpioError error;
    std::string_view text;
  };
  const Row rows[] = {
      {GpioError::ioctl_failed(GpioOp::GetChipInfo, ENOTTY),
       "Ioctl to get chip info failed: ENOTTY: Not a typewriter"},
      {GpioError::ioctl_failed(GpioOp::GetLineInfo, EINVAL),
       "Ioctl to get line info failed: EINVAL: Invalid argument"},
      {GpioError::ioctl_failed(GpioOp::GetLineHandle, EBUSY),
       "Ioctl to get line handle failed: EBUSY: Device or resource busy"},
      {GpioError::ioctl_failed(GpioOp::GetLineValue, EIO),
       "Ioctl to get line value failed: EIO: I/O error"},
      {GpioError::ioctl_failed(GpioOp::SetLineValue, EPERM),
       "Ioctl to set line value failed: EPERM: Operation not permitted"},
      {GpioError::ioctl_failed(GpioOp::GetLineHandle, 200),
       "Ioctl to get line handle failed: UnknownErrno: Unknown errno"},
      {GpioError::offset_out_of_range(8), "Offset 8 is out of range"},
      {GpioError::offset_out_of_range(4'294'967'295u), "Offset 4294967295 is out of range"},
      {GpioError::open_failed(lorv::OsError::from_errno(ENOENT)),
       "No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.text(), std::string(row.text));
}

// Each row stops at a different stage: in open itself, at the first request after a successful
// open, and on the path before it is used. The middle one has a descriptor to close.
TEST(GpioPin, ChipOpenFailuresLeaveNoDescriptor) {
  struct Row {
    std::string path;
    std::string text;
  };
  // The explicit length of 11 keeps the NUL and the x. Built from the literal alone, the string
  // would end at "/dev/null" and repeat the row above.
  const Row rows[] = {
      {"/nonexistent/lorv/gpiochip9", "No such file or directory (os error 2)"},
      {"/dev/null", "Ioctl to get chip info failed: ENOTTY: Not a typewriter"},
      {std::string("/dev/null\0x", 11), "file name contained an unexpected NUL byte"},
  };
  for (const auto& row : rows) {
    const int before = open_fd_count();
    auto pin = lorv::GpioPin::request_output(row.path, 0);
    ASSERT_FALSE(pin.has_value());
    EXPECT_EQ(pin.error().text(), row.text);
    // The failed result is still in scope here, so a descriptor held inside it would be counted
    // too.
    EXPECT_EQ(open_fd_count(), before);
  }
}

// A label of 32 bytes loses its last one, since one byte is kept for the terminator; 31 bytes fit
// whole.
TEST(GpioPin, ConsumerLabelIsCutTo31BytesAndTerminated) {
  struct Row {
    std::string label;
    std::size_t kept;
  };
  const Row rows[] = {
      {"gpio", 4},
      {"", 0},
      {std::string(31, 'a'), 31},
      {std::string(32, 'b'), 31},
      {"0123456789012345678901234567890123456789", 31},  // 40 bytes
  };
  for (const auto& row : rows) {
    // Starts zeroed, so the zeros checked after the label could be left over from here; the dirty
    // array below is what proves that the terminator is written.
    std::array<char, lorv::kConsumerLabelSize> field{};
    lorv::copy_consumer_label(row.label, field);
    EXPECT_EQ(std::string(field.data(), row.kept), row.label.substr(0, row.kept));
    for (std::size_t i = row.kept; i < field.size(); ++i) EXPECT_EQ(int{field[i]}, 0);
  }
  // The byte after the label is always zero, whatever the field held.
  std::array<char, lorv::kConsumerLabelSize> dirty;
  dirty.fill('x');
  lorv::copy_consumer_label("gpio", dirty);
  // Reading as a C string stops at the first zero, so without a written terminator the x bytes
  // would follow the label.
  EXPECT_EQ(std::string(dirty.data()), std::string("gpio"));
}

// Both directions are covered: the level wanted to the line value, and the value read back to a
// level.
TEST(GpioPin, PinLevelsHonourActiveLow) {
  EXPECT_EQ(lorv::line_value_for(true, false), std::uint8_t{1});
  EXPECT_EQ(lorv::line_value_for(false, false), std::uint8_t{0});
  EXPECT_EQ(lorv::line_value_for(true, true), std::uint8_t{0});
  EXPECT_EQ(lorv::line_value_for(false, true), std::uint8_t{1});
  struct Row {
    std::uint8_t value;
    bool normal_high;
    bool active_low_high;
  };
  // High means exactly 1 on a normal line and exactly 0 on an active-low one. Values such as 2 and
  // 255 are therefore low in both modes, and inverting the normal answer would not give the
  // active-low one.
  const Row rows[] = {{0, false, true}, {1, true, false}, {2, false, false}, {255, false, false}};
  for (const auto& row : rows) {
    EXPECT_EQ(lorv::value_is_high(row.value, false), row.normal_high);
    EXPECT_EQ(lorv::value_is_high(row.value, true), row.active_low_high);
  }
}

}  // namespace

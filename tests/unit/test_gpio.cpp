// GPIO error texts, the consumer label, the active-low levels and the
// shared ownership of a chip's descriptor. This machine has no GPIO chip;
// the null device stands in for a file that refuses every GPIO request.
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>

#include "check.hpp"
#include "fd_count.hpp"
#include "gpio/consumer_label.hpp"
#include "gpio/gpio_chip.hpp"
#include "gpio/gpio_pin.hpp"

namespace {

using lorv::GpioError;
using lorv::GpioOp;
using testing_support::fd_is_open;
using testing_support::open_fd_count;

lorv::OwnedFd open_null() { return lorv::OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

TEST_CASE(gpio_error_texts) {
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
  for (const auto& row : rows) CHECK_EQ(row.error.text(), std::string(row.text));
}

TEST_CASE(chip_open_failures_leave_no_descriptor) {
  struct Row {
    std::string path;
    std::string text;
  };
  const Row rows[] = {
      {"/nonexistent/lorv/gpiochip9", "No such file or directory (os error 2)"},
      {"/dev/null", "Ioctl to get chip info failed: ENOTTY: Not a typewriter"},
      {std::string("/dev/null\0x", 11), "file name contained an unexpected NUL byte"},
  };
  for (const auto& row : rows) {
    const int before = open_fd_count();
    auto chip = lorv::open_chip(row.path);
    CHECK(!chip.has_value());
    if (!chip) CHECK_EQ(chip.error().text(), row.text);
    CHECK_EQ(open_fd_count(), before);

    auto pin = lorv::request_output_pin(row.path, 0);
    CHECK(!pin.has_value());
    if (!pin) CHECK_EQ(pin.error().text(), row.text);
    CHECK_EQ(open_fd_count(), before);
  }
}

TEST_CASE(line_lookup_checks_the_offset_against_the_chip) {
  const auto chip = lorv::GpioChip::adopt(open_null(), 8);
  REQUIRE(fd_is_open(chip.fd()));
  const auto last = chip.line(7);
  REQUIRE(last.has_value());
  CHECK_EQ(last->offset(), 7u);
  const auto beyond = chip.line(8);
  REQUIRE(!beyond.has_value());
  CHECK_EQ(beyond.error().text(), std::string("Offset 8 is out of range"));

  const auto empty = lorv::GpioChip::adopt(open_null(), 0);
  CHECK(!empty.line(0).has_value());
}

TEST_CASE(chip_descriptor_closes_once_with_its_last_holder) {
  const int before = open_fd_count();
  std::optional<lorv::GpioLine> line;
  int fd = -1;
  {
    std::optional<lorv::GpioChip> chip = lorv::GpioChip::adopt(open_null(), 4);
    fd = chip->fd();
    CHECK_EQ(open_fd_count(), before + 1);
    auto taken = chip->line(2);
    REQUIRE(taken.has_value());
    line.emplace(*taken);
    lorv::GpioLine copy = *line;
    chip.reset();
    CHECK_EQ(copy.chip().fd(), fd);
    CHECK(fd_is_open(fd));
  }
  // The chip and the copy are gone; the line still holds the descriptor.
  CHECK(fd_is_open(fd));
  CHECK_EQ(open_fd_count(), before + 1);
  line.reset();
  CHECK(!fd_is_open(fd));
  CHECK_EQ(open_fd_count(), before);
}

TEST_CASE(refused_line_requests_hold_nothing) {
  const int before = open_fd_count();
  {
    const auto chip = lorv::GpioChip::adopt(open_null(), 4);
    const auto line = chip.line(1);
    REQUIRE(line.has_value());
    const auto info = lorv::line_info(*line);
    REQUIRE(!info.has_value());
    CHECK_EQ(info.error().text(),
             std::string("Ioctl to get line info failed: ENOTTY: Not a typewriter"));
    const auto handle = lorv::request_line(*line, 0, 0, "gpio");
    REQUIRE(!handle.has_value());
    CHECK_EQ(handle.error().text(),
             std::string("Ioctl to get line handle failed: ENOTTY: Not a typewriter"));
    CHECK_EQ(open_fd_count(), before + 1);
  }
  CHECK_EQ(open_fd_count(), before);
}

TEST_CASE(failed_pin_driver_releases_the_handle_it_took_over) {
  const int before = open_fd_count();
  int chip_fd = -1;
  int handle_fd = -1;
  {
    auto chip = lorv::GpioChip::adopt(open_null(), 4);
    chip_fd = chip.fd();
    auto line = chip.line(0);
    REQUIRE(line.has_value());
    lorv::GpioLineHandle handle(*line, open_null());
    handle_fd = handle.fd();
    const auto pin = lorv::GpioPin::make(std::move(handle));
    REQUIRE(!pin.has_value());
    CHECK_EQ(pin.error().text(),
             std::string("Ioctl to get line info failed: ENOTTY: Not a typewriter"));
    CHECK(!fd_is_open(handle_fd));
    CHECK(fd_is_open(chip_fd));
  }
  CHECK_EQ(open_fd_count(), before);
}

TEST_CASE(consumer_label_is_cut_to_31_bytes_and_terminated) {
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
    std::array<char, lorv::kConsumerLabelSize> field{};
    lorv::copy_consumer_label(row.label, field);
    CHECK_EQ(std::string(field.data(), row.kept), row.label.substr(0, row.kept));
    for (std::size_t i = row.kept; i < field.size(); ++i) CHECK_EQ(int{field[i]}, 0);
  }
  // The byte after the label is always zero, whatever the field held.
  std::array<char, lorv::kConsumerLabelSize> dirty;
  dirty.fill('x');
  lorv::copy_consumer_label("gpio", dirty);
  CHECK_EQ(std::string(dirty.data()), std::string("gpio"));
}

TEST_CASE(pin_levels_honour_active_low) {
  CHECK_EQ(lorv::line_value_for(true, false), std::uint8_t{1});
  CHECK_EQ(lorv::line_value_for(false, false), std::uint8_t{0});
  CHECK_EQ(lorv::line_value_for(true, true), std::uint8_t{0});
  CHECK_EQ(lorv::line_value_for(false, true), std::uint8_t{1});
  struct Row {
    std::uint8_t value;
    bool normal_high;
    bool active_low_high;
  };
  const Row rows[] = {{0, false, true}, {1, true, false}, {2, false, false}, {255, false, false}};
  for (const auto& row : rows) {
    CHECK_EQ(lorv::value_is_high(row.value, false), row.normal_high);
    CHECK_EQ(lorv::value_is_high(row.value, true), row.active_low_high);
  }
}

}  // namespace

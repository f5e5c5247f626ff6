// The requests the GPIO layer makes, against a stand-in chip.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fake_devices.hpp"
#include "fd_count.hpp"
#include "gpio/gpio_pin.hpp"

namespace {

using testing_support::FakeGpioChip;
using testing_support::open_fd_count;

// Checks the whole request as the chip received it, with its unused slots, and then that the pin
// releases its descriptors when its scope ends.
TEST(GpioRequests, OutputPinRequestCarriesExactlyOneLineLabelledGpio) {
  FakeGpioChip chip(8);
  const int before = open_fd_count();
  {
    auto pin = lorv::GpioPin::request_output(chip.path(), 5);
    ASSERT_TRUE(pin.has_value());
    // Must stop the test on failure, because the next line takes the first element.
    ASSERT_TRUE(chip.requests.size() == 1);
    const auto& req = chip.requests[0];
    EXPECT_EQ(req.lines, 1u);
    EXPECT_EQ(req.offsets[0], 5u);
    EXPECT_EQ(req.flags, std::uint32_t{GPIOHANDLE_REQUEST_OUTPUT});
    // The line starts at value 0 when it becomes an output.
    EXPECT_EQ(req.defaults[0], std::uint8_t{0});
    for (std::size_t i = 1; i < req.offsets.size(); ++i) EXPECT_EQ(req.offsets[i], 0u);
    for (std::size_t i = 1; i < req.defaults.size(); ++i)
      EXPECT_EQ(req.defaults[i], std::uint8_t{0});
    // The 28 elements not listed are zero, so the comparison covers the padding after the label as
    // well.
    const std::array<char, 32> label{'g', 'p', 'i', 'o'};
    EXPECT_TRUE(req.label == label);
    EXPECT_EQ(chip.info_queries, std::vector<std::uint32_t>{5});
    // The pin keeps the chip and its line handle open.
    EXPECT_EQ(open_fd_count(), before + 2);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// The active-low flag is queried once, while the pin is requested, and from then on decides how
// levels become line values in both directions.
TEST(GpioRequests, PinLevelsFollowTheLineFlagsReadOnce) {
  struct Row {
    bool active_low;
    std::uint8_t high_value;
    std::uint8_t low_value;
  };
  for (const Row row : {Row{false, 1, 0}, Row{true, 0, 1}}) {
    FakeGpioChip chip(4);
    // Has to come before the request, which is when the flag is read.
    if (row.active_low) chip.active_low.insert(2);
    auto pin = lorv::GpioPin::request_output(chip.path(), 2);
    ASSERT_TRUE(pin.has_value());
    ASSERT_TRUE(pin->drive(true).has_value());
    ASSERT_TRUE(pin->drive(false).has_value());
    EXPECT_EQ(chip.written, (std::vector<std::uint8_t>{row.high_value, row.low_value}));

    chip.level = row.high_value;
    // The fallback is the opposite of the expected level, so a failed read cannot pass as a
    // correct one; the two reads below do the same.
    EXPECT_EQ(pin->is_high().value_or(false), true);
    chip.level = row.low_value;
    EXPECT_EQ(pin->is_high().value_or(true), false);
    chip.level = 2;
    // A value of 2 matches neither 1 nor 0, so it reads as low whatever the flag.
    EXPECT_EQ(pin->is_high().value_or(true), false);

    // Changing the flags later changes nothing: they were read once.
    chip.active_low.clear();
    chip.written.clear();
    ASSERT_TRUE(pin->drive(true).has_value());
    // This matters in the active-low row: driving high must still write 0, although the chip no
    // longer reports the flag.
    EXPECT_EQ(chip.written, std::vector<std::uint8_t>{row.high_value});
    EXPECT_EQ(chip.info_queries.size(), std::size_t{1});
  }
}

// The counts show how far each attempt got before it failed: the offset check, then the handle
// request, then the line information.
TEST(GpioRequests, RefusedRequestsLeaveNothingOpen) {
  FakeGpioChip chip(8);
  chip.held_elsewhere.insert(3);
  chip.line_info_refused.insert(4);
  struct Row {
    std::uint32_t offset;
    std::string text;
    std::size_t requests;
    std::size_t info_queries;
  };
  // A refused handle request is still recorded by the chip, hence 1 for offset 3, with no
  // information query after it. The offset of four thousand million would turn negative in a
  // signed 32-bit comparison and slip under the limit.
  const Row rows[] = {
      {3, "Ioctl to get line handle failed: EBUSY: Device or resource busy", 1, 0},
      // Granted, then its information refused: the handle it got is closed
      // again along with the chip.
      {4, "Ioctl to get line info failed: EIO: I/O error", 1, 1},
      // Checked against the chip's own count, before any request.
      {8, "Offset 8 is out of range", 0, 0},
      {4'000'000'000u, "Offset 4000000000 is out of range", 0, 0},
  };
  for (const auto& row : rows) {
    // All rows share one chip, so its records are emptied to count this attempt alone.
    chip.requests.clear();
    chip.info_queries.clear();
    const int before = open_fd_count();
    auto pin = lorv::GpioPin::request_output(chip.path(), row.offset);
    ASSERT_FALSE(pin.has_value());
    EXPECT_EQ(pin.error().text(), row.text);
    EXPECT_EQ(chip.requests.size(), row.requests);
    EXPECT_EQ(chip.info_queries.size(), row.info_queries);
    EXPECT_EQ(open_fd_count(), before);
  }
  // Offset 7 is the last line of an 8-line chip.
  EXPECT_TRUE(lorv::GpioPin::request_output(chip.path(), 7).has_value());
}

}  // namespace

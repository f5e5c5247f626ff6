// The requests the GPIO layer makes, against a stand-in chip.
#include <linux/gpio.h>

#include <cstring>
#include <optional>

#include "check.hpp"
#include "fake_devices.hpp"
#include "fd_count.hpp"
#include "gpio/gpio_chip.hpp"
#include "gpio/gpio_pin.hpp"

namespace {

using testing_support::FakeGpioChip;
using testing_support::open_fd_count;

TEST_CASE(output_pin_request_carries_exactly_one_line_labelled_gpio) {
  FakeGpioChip chip(8);
  const int before = open_fd_count();
  {
    auto pin = lorv::request_output_pin(chip.path(), 5);
    REQUIRE(pin.has_value());
    REQUIRE(chip.requests.size() == 1);
    const auto& req = chip.requests[0];
    CHECK_EQ(req.lines, 1u);
    CHECK_EQ(req.offsets[0], 5u);
    CHECK_EQ(req.flags, std::uint32_t{GPIOHANDLE_REQUEST_OUTPUT});
    CHECK_EQ(req.defaults[0], std::uint8_t{0});
    for (std::size_t i = 1; i < req.offsets.size(); ++i) CHECK_EQ(req.offsets[i], 0u);
    for (std::size_t i = 1; i < req.defaults.size(); ++i)
      CHECK_EQ(req.defaults[i], std::uint8_t{0});
    const std::array<char, 32> label{'g', 'p', 'i', 'o'};
    CHECK(req.label == label);
    CHECK_EQ(chip.info_queries, std::vector<std::uint32_t>{5});
    // The constructor's chip share is gone; the pin keeps the chip and its
    // handle open.
    CHECK_EQ(open_fd_count(), before + 2);
  }
  CHECK_EQ(open_fd_count(), before);
}

TEST_CASE(pin_levels_follow_the_line_flags_read_once) {
  struct Row {
    bool active_low;
    std::uint8_t high_value;
    std::uint8_t low_value;
  };
  for (const Row row : {Row{false, 1, 0}, Row{true, 0, 1}}) {
    FakeGpioChip chip(4);
    if (row.active_low) chip.active_low.insert(2);
    auto pin = lorv::request_output_pin(chip.path(), 2);
    REQUIRE(pin.has_value());
    REQUIRE(pin->drive_high().has_value());
    REQUIRE(pin->drive_low().has_value());
    CHECK_EQ(chip.written, (std::vector<std::uint8_t>{row.high_value, row.low_value}));

    chip.level = row.high_value;
    CHECK_EQ(pin->is_high().value_or(false), true);
    chip.level = row.low_value;
    CHECK_EQ(pin->is_high().value_or(true), false);
    chip.level = 2;
    CHECK_EQ(pin->is_high().value_or(true), false);

    // Changing the flags later changes nothing: they were read once.
    chip.active_low.clear();
    chip.written.clear();
    REQUIRE(pin->drive_high().has_value());
    CHECK_EQ(chip.written, std::vector<std::uint8_t>{row.high_value});
    CHECK_EQ(chip.info_queries.size(), std::size_t{1});
  }
}

TEST_CASE(refused_requests_leave_nothing_open) {
  FakeGpioChip chip(8);
  chip.held_elsewhere.insert(3);
  struct Row {
    std::uint32_t offset;
    std::string text;
    std::size_t requests;
  };
  const Row rows[] = {
      {3, "Ioctl to get line handle failed: EBUSY: Device or resource busy", 1},
      {8, "Offset 8 is out of range", 0},
      {4'000'000'000u, "Offset 4000000000 is out of range", 0},
  };
  for (const auto& row : rows) {
    chip.requests.clear();
    const int before = open_fd_count();
    auto pin = lorv::request_output_pin(chip.path(), row.offset);
    REQUIRE(!pin.has_value());
    CHECK_EQ(pin.error().text(), row.text);
    CHECK_EQ(chip.requests.size(), row.requests);
    CHECK_EQ(open_fd_count(), before);
  }
  // Offset 7 is the last line of an 8-line chip.
  CHECK(lorv::request_output_pin(chip.path(), 7).has_value());
}

}  // namespace

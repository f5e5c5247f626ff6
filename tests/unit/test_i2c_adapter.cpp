// The i2c-dev adapter handle: failures of opening it, each leaving no
// descriptor behind, and the requests it makes, against a stand-in adapter.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "i2c/adapter_handle.hpp"
#include "check.hpp"
#include "fake_devices.hpp"
#include "fd_count.hpp"

namespace {

TEST_CASE(adapter_open_failures_give_the_errno_and_close_the_file) {
  struct Row {
    std::string path;
    int error;
  };
  const Row rows[] = {
      {"/nonexistent/lorv/i2c-9", ENOENT},
      {"/dev/null", ENOTTY},  // opened, then refused by I2C_SLAVE
      {std::string("/dev/null\0x", 11), EINVAL},
  };
  for (const auto& row : rows) {
    const int before = testing_support::open_fd_count();
    auto adapter = lorv::AdapterHandle::open(row.path, 0x50);
    CHECK(!adapter.has_value());
    if (!adapter) CHECK_EQ(adapter.error(), row.error);
    CHECK_EQ(testing_support::open_fd_count(), before);
  }
}

using testing_support::FakeI2cAdapter;
using Bytes = std::vector<std::uint8_t>;

TEST_CASE(adapter_open_binds_the_file_and_turns_pec_off) {
  FakeI2cAdapter bus;
  const int before = testing_support::open_fd_count();
  {
    auto adapter = lorv::AdapterHandle::open(bus.path(), 0);
    REQUIRE(adapter.has_value());
    CHECK(!adapter->bound_address().has_value());
    REQUIRE(bus.bindings.size() == 2);
    CHECK_EQ(bus.bindings[0].request, (unsigned long){I2C_SLAVE});
    CHECK_EQ(bus.bindings[0].value, 0ul);
    CHECK_EQ(bus.bindings[1].request, (unsigned long){I2C_PEC});
    CHECK_EQ(bus.bindings[1].value, 0ul);
    CHECK_EQ(bus.bindings[0].fd, adapter->fd());
    CHECK_EQ(testing_support::open_fd_count(), before + 1);
  }
  CHECK_EQ(testing_support::open_fd_count(), before);
}

TEST_CASE(first_transfer_rebinds_on_a_new_file_and_later_ones_do_not) {
  FakeI2cAdapter bus;
  const int before = testing_support::open_fd_count();
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0);
  REQUIRE(adapter.has_value());
  bus.bindings.clear();

  Bytes buffer(3, 0);
  REQUIRE(adapter->read_into(0x50, buffer).has_value());
  CHECK_EQ(buffer, (Bytes{0xA0, 0xA1, 0xA2}));
  CHECK_EQ(adapter->bound_address(), std::optional<std::uint16_t>(0x50));
  REQUIRE(bus.bindings.size() == 2);  // a complete open at the new address
  CHECK_EQ(bus.bindings[0].request, (unsigned long){I2C_SLAVE});
  CHECK_EQ(bus.bindings[0].value, 0x50ul);
  CHECK_EQ(bus.bindings[1].request, (unsigned long){I2C_PEC});
  CHECK_EQ(testing_support::open_fd_count(), before + 1);  // the first file is closed
  REQUIRE(bus.messages.size() == 1);
  CHECK_EQ(bus.messages[0].fd, adapter->fd());
  CHECK_EQ(bus.messages[0].nmsgs, 1u);
  CHECK_EQ(bus.messages[0].addr, std::uint16_t{0x50});
  CHECK_EQ(bus.messages[0].flags, std::uint16_t{I2C_M_RD});
  CHECK_EQ(bus.messages[0].len, std::uint16_t{3});

  const Bytes data{0x10, 0x20};
  REQUIRE(adapter->write_from(0x50, data).has_value());
  CHECK_EQ(bus.bindings.size(), std::size_t{2});  // no new binding
  REQUIRE(bus.messages.size() == 2);
  CHECK_EQ(bus.messages[1].flags, std::uint16_t{0});
  CHECK_EQ(bus.messages[1].addr, std::uint16_t{0x50});
  CHECK_EQ(bus.messages[1].written, data);

  // Empty transfers still send one message: just the address on the bus.
  REQUIRE(adapter->write_from(0x50, {}).has_value());
  REQUIRE(adapter->read_into(0x50, {}).has_value());
  REQUIRE(bus.messages.size() == 4);
  CHECK_EQ(bus.messages[2].len, std::uint16_t{0});
  CHECK_EQ(bus.messages[3].len, std::uint16_t{0});
  CHECK_EQ(bus.messages[3].flags, std::uint16_t{I2C_M_RD});
}

TEST_CASE(refused_binding_leaves_the_handle_as_it_was_and_is_tried_again) {
  FakeI2cAdapter bus;
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0);
  REQUIRE(adapter.has_value());
  const int fd = adapter->fd();
  const int before = testing_support::open_fd_count();
  bus.claimed_by_driver.insert(0x3C);

  struct Row {
    std::uint16_t address;
    int error;
  };
  for (const Row row : {Row{0x80, EINVAL}, Row{0xFF, EINVAL}, Row{0x3C, EBUSY}}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bus.bindings.clear();
      Bytes buffer(1, 0);
      auto read = adapter->read_into(row.address, buffer);
      REQUIRE(!read.has_value());
      CHECK_EQ(read.error(), row.error);
      CHECK_EQ(bus.bindings.size(), std::size_t{1});  // each call binds anew
      CHECK_EQ(adapter->fd(), fd);
      CHECK(!adapter->bound_address().has_value());
      CHECK_EQ(testing_support::open_fd_count(), before);
    }
  }
  CHECK(bus.messages.empty());
}

TEST_CASE(failed_transfer_changes_nothing_and_is_not_retried) {
  FakeI2cAdapter bus;
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0);
  REQUIRE(adapter.has_value());
  Bytes buffer(2, 0);
  REQUIRE(adapter->read_into(0x20, buffer).has_value());
  const int fd = adapter->fd();

  bus.transfer_errno = ENXIO;  // no acknowledge
  bus.messages.clear();
  const Bytes data{1};
  auto written = adapter->write_from(0x20, data);
  REQUIRE(!written.has_value());
  CHECK_EQ(written.error(), ENXIO);
  CHECK_EQ(bus.messages.size(), std::size_t{1});
  CHECK_EQ(adapter->fd(), fd);
  CHECK_EQ(adapter->bound_address(), std::optional<std::uint16_t>(0x20));
}

TEST_CASE(rebinding_to_a_vanished_adapter_keeps_the_file_it_had) {
  std::optional<FakeI2cAdapter> bus(std::in_place);
  auto adapter = lorv::AdapterHandle::open(bus->path(), 0);
  REQUIRE(adapter.has_value());
  const int fd = adapter->fd();
  ::unlink(bus->path().c_str());
  Bytes buffer(1, 0);
  auto read = adapter->read_into(0x50, buffer);
  REQUIRE(!read.has_value());
  CHECK_EQ(read.error(), ENOENT);
  CHECK_EQ(adapter->fd(), fd);
  CHECK(testing_support::fd_is_open(fd));
}

TEST_CASE(write_beyond_one_message_fails_without_a_request) {
  FakeI2cAdapter bus;
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0);
  REQUIRE(adapter.has_value());
  bus.bindings.clear();
  const Bytes too_long(65536, 0);
  auto written = adapter->write_from(0x50, too_long);
  REQUIRE(!written.has_value());
  CHECK_EQ(written.error(), EMSGSIZE);
  CHECK(bus.bindings.empty());
  CHECK(bus.messages.empty());

  const Bytes longest(65535, 0x11);
  REQUIRE(adapter->write_from(0x50, longest).has_value());
  REQUIRE(bus.messages.size() == 1);
  CHECK_EQ(bus.messages[0].len, std::uint16_t{65535});
}

}  // namespace

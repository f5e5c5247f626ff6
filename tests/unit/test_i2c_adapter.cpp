// The i2c-dev adapter handle: failures of opening it, each leaving no
// descriptor behind, and the requests it makes, against a stand-in adapter
// that records every binding and message with the descriptor it came on.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fake_devices.hpp"
#include "fd_count.hpp"
#include "i2c/adapter_handle.hpp"

namespace {

using testing_support::FakeI2cAdapter;
using testing_support::open_fd_count;
using Bytes = std::vector<std::uint8_t>;

// Errors here are plain errno values, so a path with an embedded NUL is reported as EINVAL.
TEST(AdapterHandle, OpenFailuresGiveTheErrnoAndCloseTheFile) {
  struct Row {
    std::string path;
    int error;
  };
  // The length of 11 is given so that the string keeps its NUL and the byte after it; otherwise it
  // would name the null device and yield ENOTTY.
  const Row rows[] = {
      {"/nonexistent/lorv/i2c-9", ENOENT},
      {"/dev/null", ENOTTY},  // opened, then refused by I2C_SLAVE
      {std::string("/dev/null\0x", 11), EINVAL},
  };
  for (const auto& row : rows) {
    const int before = open_fd_count();
    auto adapter = lorv::AdapterHandle::open(row.path, 0x50);
    ASSERT_FALSE(adapter.has_value());
    EXPECT_EQ(adapter.error(), row.error);
    EXPECT_EQ(open_fd_count(), before);
  }
}

// Opening does not yet use the peripheral's address: 0x50 is passed in, but the file is bound to
// 0. The real address is bound at the first transfer.
TEST(AdapterHandle, OpenBindsTheFileToAddressZeroAndTurnsPecOff) {
  FakeI2cAdapter bus;
  const int before = open_fd_count();
  {
    auto adapter = lorv::AdapterHandle::open(bus.path(), 0x50);
    ASSERT_TRUE(adapter.has_value());
    // Stops the test if either request is absent, since both are indexed below.
    ASSERT_EQ(bus.bindings.size(), std::size_t{2});
    EXPECT_EQ(bus.bindings[0].request, (unsigned long){I2C_SLAVE});
    EXPECT_EQ(bus.bindings[0].value, 0ul);
    EXPECT_EQ(bus.bindings[1].request, (unsigned long){I2C_PEC});
    EXPECT_EQ(bus.bindings[1].value, 0ul);
    EXPECT_EQ(bus.bindings[1].fd, bus.bindings[0].fd);
    // One descriptor stays open for the life of the handle and is closed with it.
    EXPECT_EQ(open_fd_count(), before + 1);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Follows the handle from its opening binding through the first transfer, which opens a second
// file and binds that to 0x50, to later transfers that reuse it.
TEST(AdapterHandle, FirstTransferRebindsOnANewFileAndLaterOnesDoNot) {
  FakeI2cAdapter bus;
  const int before = open_fd_count();
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0x50);
  ASSERT_TRUE(adapter.has_value());
  // Drops the two bindings made by open, so that only those caused by transfers are counted.
  bus.bindings.clear();

  Bytes buffer(3, 0);
  ASSERT_TRUE(adapter->read_into(buffer).has_value());
  // The adapter answers a read with bytes counting up from 0xA0, which shows that all three places
  // were filled, and in order.
  EXPECT_EQ(buffer, (Bytes{0xA0, 0xA1, 0xA2}));
  ASSERT_EQ(bus.bindings.size(), std::size_t{2});  // a complete open at the peripheral's address
  EXPECT_EQ(bus.bindings[0].request, (unsigned long){I2C_SLAVE});
  EXPECT_EQ(bus.bindings[0].value, 0x50ul);
  EXPECT_EQ(bus.bindings[1].request, (unsigned long){I2C_PEC});
  EXPECT_EQ(open_fd_count(), before + 1);  // the first file is closed
  ASSERT_EQ(bus.messages.size(), std::size_t{1});
  // Remembered so that later messages can be matched to this file.
  const int bound_fd = bus.bindings[0].fd;
  EXPECT_EQ(bus.messages[0].fd, bound_fd);  // on the new file
  EXPECT_EQ(bus.messages[0].nmsgs, 1u);
  EXPECT_EQ(bus.messages[0].addr, std::uint16_t{0x50});
  EXPECT_EQ(bus.messages[0].flags, std::uint16_t{I2C_M_RD});
  EXPECT_EQ(bus.messages[0].len, std::uint16_t{3});

  const Bytes data{0x10, 0x20};
  ASSERT_TRUE(adapter->write_from(data).has_value());
  EXPECT_EQ(bus.bindings.size(), std::size_t{2});  // no new binding
  ASSERT_EQ(bus.messages.size(), std::size_t{2});
  // A write takes the same file that the read bound, so reads and writes share one binding.
  EXPECT_EQ(bus.messages[1].fd, bound_fd);
  EXPECT_EQ(bus.messages[1].flags, std::uint16_t{0});
  EXPECT_EQ(bus.messages[1].addr, std::uint16_t{0x50});
  EXPECT_EQ(bus.messages[1].written, data);

  // Empty transfers still send one message: just the address on the bus.
  ASSERT_TRUE(adapter->write_from({}).has_value());
  // An empty read keeps its read flag and differs from the empty write only in that.
  ASSERT_TRUE(adapter->read_into({}).has_value());
  ASSERT_EQ(bus.messages.size(), std::size_t{4});
  EXPECT_EQ(bus.messages[2].len, std::uint16_t{0});
  EXPECT_EQ(bus.messages[3].len, std::uint16_t{0});
  EXPECT_EQ(bus.messages[3].flags, std::uint16_t{I2C_M_RD});
  EXPECT_EQ(bus.bindings.size(), std::size_t{2});
}

// Open succeeds for all three addresses because it binds to 0; the bad address shows up only when
// a transfer tries to bind it. That attempt must leave the handle as it was.
TEST(AdapterHandle, RefusedBindingKeepsTheFileItHadAndIsTriedAgain) {
  FakeI2cAdapter bus;
  bus.claimed_by_driver.insert(0x3C);
  struct Row {
    std::uint16_t address;
    int error;
  };
  // 0x80 and 0xFF lie above the 7-bit range, which ends at 0x7F; 0x3C is valid but claimed by a
  // driver.
  for (const Row row : {Row{0x80, EINVAL}, Row{0xFF, EINVAL}, Row{0x3C, EBUSY}}) {
    auto adapter = lorv::AdapterHandle::open(bus.path(), row.address);
    ASSERT_TRUE(adapter.has_value());
    // The latest binding belongs to the open just above, so this is the file the handle must keep.
    const int opened_fd = bus.bindings.back().fd;
    const int before = open_fd_count();
    // The second round shows that a refusal is not remembered: the call binds again and fails in
    // the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bus.bindings.clear();
      Bytes buffer(1, 0);
      auto read = adapter->read_into(buffer);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), row.error);
      // Just one request, because the refused address ends the attempt before PEC is set.
      ASSERT_EQ(bus.bindings.size(), std::size_t{1});  // each call binds anew
      EXPECT_EQ(bus.bindings[0].value, (unsigned long){row.address});
      // An unchanged count means the file opened for the attempt was closed again, and the next
      // check shows that the one still open is the original.
      EXPECT_EQ(open_fd_count(), before);
      EXPECT_TRUE(testing_support::fd_is_open(opened_fd));
    }
  }
  // Checked over all rows and attempts: without a binding, no data is sent.
  EXPECT_TRUE(bus.messages.empty());
}

// A transfer error is told apart from a binding error: it goes to the caller after a single try,
// and the file stays bound.
TEST(AdapterHandle, FailedTransferKeepsTheBindingAndIsNotRetried) {
  FakeI2cAdapter bus;
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0x20);
  ASSERT_TRUE(adapter.has_value());
  Bytes buffer(2, 0);
  // Performs the binding to 0x20 first, so that the failure below is one of transfer alone.
  ASSERT_TRUE(adapter->read_into(buffer).has_value());
  const int bound_fd = bus.messages.back().fd;

  bus.transfer_errno = ENXIO;  // no acknowledge
  bus.messages.clear();
  bus.bindings.clear();
  const Bytes data{1};
  auto written = adapter->write_from(data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), ENXIO);
  // The adapter records failed messages too, so a retry would show as a second one.
  EXPECT_EQ(bus.messages.size(), std::size_t{1});

  // Still bound: the next transfer goes out on the same file, unbound anew.
  bus.transfer_errno = 0;
  ASSERT_TRUE(adapter->write_from(data).has_value());
  EXPECT_TRUE(bus.bindings.empty());
  // The list was last emptied before the failed write, so it holds that message and this one.
  ASSERT_EQ(bus.messages.size(), std::size_t{2});
  EXPECT_EQ(bus.messages[1].fd, bound_fd);
  EXPECT_EQ(bus.messages[1].addr, std::uint16_t{0x20});
}

// The adapter's path disappears between open and the first transfer, so the second open that
// binding needs fails with ENOENT.
TEST(AdapterHandle, RebindingToAVanishedAdapterKeepsTheFileItHad) {
  std::optional<FakeI2cAdapter> bus(std::in_place);
  auto adapter = lorv::AdapterHandle::open(bus->path(), 0x50);
  ASSERT_TRUE(adapter.has_value());
  const int fd = bus->bindings.back().fd;
  const int before = open_fd_count();
  ::unlink(bus->path().c_str());
  // Unlinking removes only the name; the descriptor already open stays valid, and only an open by
  // path can notice the loss.
  Bytes buffer(1, 0);
  auto read = adapter->read_into(buffer);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), ENOENT);
  // The handle may give up its old file only once the new one is open and bound, so a failure here
  // must leave it open.
  EXPECT_TRUE(testing_support::fd_is_open(fd));
  EXPECT_EQ(open_fd_count(), before);
}

// A message's length field has 16 bits, so one message carries at most 65535 bytes.
TEST(AdapterHandle, WriteBeyondOneMessageFailsWithoutARequest) {
  FakeI2cAdapter bus;
  auto adapter = lorv::AdapterHandle::open(bus.path(), 0x50);
  ASSERT_TRUE(adapter.has_value());
  bus.bindings.clear();
  // In 16 bits, 65536 would wrap to 0 and go out as an empty message that looks like a success.
  const Bytes too_long(65536, 0);
  auto written = adapter->write_from(too_long);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EMSGSIZE);
  // The length is checked before binding, so even a first transfer leaves the adapter untouched.
  EXPECT_TRUE(bus.bindings.empty());
  EXPECT_TRUE(bus.messages.empty());

  // The longest length allowed goes out as a single message and is not split.
  const Bytes longest(65535, 0x11);
  ASSERT_TRUE(adapter->write_from(longest).has_value());
  ASSERT_EQ(bus.messages.size(), std::size_t{1});
  EXPECT_EQ(bus.messages[0].len, std::uint16_t{65535});
}

}  // namespace

// Byte-wise transfers on a pseudo-terminal whose master side plays the
// device at the far end of the line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "fd_count.hpp"
#include "pty_pair.hpp"
#include "serial/port_transfers.hpp"

namespace {

using lorv::IoKind;
using testing_support::open_fd_count;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr lorv::LineSettings k8N1{115'200, lorv::ByteSize::Eight, lorv::ParityMode::None,
                                  lorv::StopBitCount::One};

struct OpenPty {
  testing_support::PtyPair pty = testing_support::PtyPair::open();
  std::optional<lorv::PortHandle> port;

  OpenPty() {
    if (!pty.master) return;
    if (auto opened = lorv::PortHandle::open(pty.slave_path, k8N1))
      port.emplace(std::move(*opened));
  }
  bool ok() const { return port.has_value(); }
  bool send(const Bytes& bytes, unsigned expected_queued) {
    return pty.send(bytes, port->fd(), expected_queued);
  }
};

lorv::Duration millis(std::uint32_t ms) { return {ms / 1000, (ms % 1000) * 1'000'000}; }

TEST(PortTransfers, WrittenBytesReachTheFarEndInOrder) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  const Bytes data{0x55, 0xAA, 0x00, 0xFF, '\n', '\r'};  // raw mode: no translation
  EXPECT_TRUE(lorv::write_bytes(*open.port, data).has_value());
  EXPECT_TRUE(lorv::drain_output(*open.port).has_value());
  EXPECT_EQ(open.pty.drain_master(), data);
  EXPECT_TRUE(lorv::write_bytes(*open.port, {}).has_value());
}

TEST(PortTransfers, ReadTakesOnlyWhatWasAskedAndLeavesTheRestQueued) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(lorv::bytes_waiting(*open.port).value_or(99), 0u);
  ASSERT_TRUE(open.send({1, 2, 3, 4, 5}, 5));
  EXPECT_EQ(lorv::bytes_waiting(*open.port).value_or(99), 5u);

  // Length 0 reads nothing, even with bytes waiting and time to spare.
  EXPECT_EQ(lorv::read_bytes(*open.port, 0, millis(1000)).value_or(Bytes{9}), Bytes{});
  EXPECT_EQ(lorv::read_bytes(*open.port, 3, millis(5000)).value_or(Bytes{}), (Bytes{1, 2, 3}));
  EXPECT_EQ(lorv::bytes_waiting(*open.port).value_or(99), 2u);
  EXPECT_EQ(lorv::read_bytes(*open.port, 2, millis(5000)).value_or(Bytes{}), (Bytes{4, 5}));
}

TEST(PortTransfers, ReadOnAQuietLineReturnsWhatItHasOnceTheDeadlinePassed) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open.send({7, 8, 9, 10}, 4));
  const auto start = Clock::now();
  const auto got = lorv::read_bytes(*open.port, 10, millis(200));
  const auto elapsed = Clock::now() - start;
  EXPECT_EQ(got.value_or(Bytes{}), (Bytes{7, 8, 9, 10}));
  // A short result is only allowed once the whole duration has passed.
  EXPECT_TRUE(elapsed > std::chrono::milliseconds(200));

  const auto empty = lorv::read_bytes(*open.port, 10, millis(50));
  EXPECT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value_or(Bytes{1}), Bytes{});
}

TEST(PortTransfers, HangUpOfTheFarEndIsABrokenPipe) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  const int before = open_fd_count();
  open.pty.master.reset();

  const auto read = lorv::read_bytes(*open.port, 4, millis(2000));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), IoKind::BrokenPipe);
  const Bytes data{1, 2};
  const auto written = lorv::write_bytes(*open.port, data);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), IoKind::BrokenPipe);
  // A failed transfer closes nothing.
  EXPECT_EQ(open_fd_count(), before - 1);
  EXPECT_TRUE(testing_support::fd_is_open(open.port->fd()));
}

TEST(PortTransfers, HangUpAfterSomeBytesKeepsTheBytesGathered) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open.send({0x31, 0x32}, 2));
  // The far end goes away while the read is waiting for its third byte.
  std::thread hang_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open.pty.master.reset();
  });
  const auto got = lorv::read_bytes(*open.port, 5, millis(10'000));
  hang_up.join();
  EXPECT_EQ(got.value_or(Bytes{}), (Bytes{0x31, 0x32}));
  // With nothing gathered the same failure is reported as such.
  const auto again = lorv::read_bytes(*open.port, 5, millis(10'000));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), IoKind::BrokenPipe);
}

TEST(PortTransfers, WriteGivesUpWhenTheFarEndStopsTakingBytes) {
  OpenPty open;
  ASSERT_TRUE(open.ok());
  const int before = open_fd_count();
  // Far more than the pty holds while nobody reads the master side.
  const Bytes data(256 * 1024, 0x5A);
  const auto start = Clock::now();
  const auto written = lorv::write_bytes(*open.port, data);
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), IoKind::Other);
  EXPECT_TRUE(elapsed >= lorv::kWriteStallLimit);

  // What was taken before the stall stays written, and the port still works.
  const auto delivered = open.pty.drain_master();
  EXPECT_TRUE(delivered.size() > 1024);
  EXPECT_TRUE(delivered.size() < data.size());
  EXPECT_TRUE(lorv::write_bytes(*open.port, Bytes{1}).has_value());
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace

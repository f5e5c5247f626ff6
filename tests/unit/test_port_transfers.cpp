// Byte-wise transfers on a pseudo-terminal whose master side plays the
// device at the far end of the line.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "serial/port_transfers.hpp"
#include "check.hpp"
#include "fd_count.hpp"
#include "pty_pair.hpp"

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

TEST_CASE(written_bytes_reach_the_far_end_in_order) {
  OpenPty open;
  REQUIRE(open.ok());
  const Bytes data{0x55, 0xAA, 0x00, 0xFF, '\n', '\r'};  // raw mode: no translation
  CHECK(lorv::write_bytes(*open.port, data).has_value());
  CHECK(lorv::drain_output(*open.port).has_value());
  CHECK_EQ(open.pty.drain_master(), data);
  CHECK(lorv::write_bytes(*open.port, {}).has_value());
}

TEST_CASE(read_takes_only_what_was_asked_and_leaves_the_rest_queued) {
  OpenPty open;
  REQUIRE(open.ok());
  CHECK_EQ(lorv::bytes_waiting(*open.port).value_or(99), 0u);
  REQUIRE(open.send({1, 2, 3, 4, 5}, 5));
  CHECK_EQ(lorv::bytes_waiting(*open.port).value_or(99), 5u);

  // Length 0 reads nothing, even with bytes waiting and time to spare.
  CHECK_EQ(lorv::read_bytes(*open.port, 0, millis(1000)).value_or(Bytes{9}), Bytes{});
  CHECK_EQ(lorv::read_bytes(*open.port, 3, millis(5000)).value_or(Bytes{}), (Bytes{1, 2, 3}));
  CHECK_EQ(lorv::bytes_waiting(*open.port).value_or(99), 2u);
  CHECK_EQ(lorv::read_bytes(*open.port, 2, millis(5000)).value_or(Bytes{}), (Bytes{4, 5}));
}

TEST_CASE(read_on_a_quiet_line_returns_what_it_has_once_the_deadline_passed) {
  OpenPty open;
  REQUIRE(open.ok());
  REQUIRE(open.send({7, 8, 9, 10}, 4));
  const auto start = Clock::now();
  const auto got = lorv::read_bytes(*open.port, 10, millis(200));
  const auto elapsed = Clock::now() - start;
  CHECK_EQ(got.value_or(Bytes{}), (Bytes{7, 8, 9, 10}));
  // A short result is only allowed once the whole duration has passed.
  CHECK(elapsed > std::chrono::milliseconds(200));

  const auto empty = lorv::read_bytes(*open.port, 10, millis(50));
  CHECK(empty.has_value());
  CHECK_EQ(empty.value_or(Bytes{1}), Bytes{});
}

TEST_CASE(hang_up_of_the_far_end_is_a_broken_pipe) {
  OpenPty open;
  REQUIRE(open.ok());
  const int before = open_fd_count();
  open.pty.master.reset();

  const auto read = lorv::read_bytes(*open.port, 4, millis(2000));
  REQUIRE(!read.has_value());
  CHECK_EQ(read.error(), IoKind::BrokenPipe);
  const Bytes data{1, 2};
  const auto written = lorv::write_bytes(*open.port, data);
  REQUIRE(!written.has_value());
  CHECK_EQ(written.error(), IoKind::BrokenPipe);
  // A failed transfer closes nothing.
  CHECK_EQ(open_fd_count(), before - 1);
  CHECK(testing_support::fd_is_open(open.port->fd()));
}

TEST_CASE(hang_up_after_some_bytes_keeps_the_bytes_gathered) {
  OpenPty open;
  REQUIRE(open.ok());
  REQUIRE(open.send({0x31, 0x32}, 2));
  // The far end goes away while the read is waiting for its third byte.
  std::thread hang_up([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open.pty.master.reset();
  });
  const auto got = lorv::read_bytes(*open.port, 5, millis(10'000));
  hang_up.join();
  CHECK_EQ(got.value_or(Bytes{}), (Bytes{0x31, 0x32}));
  // With nothing gathered the same failure is reported as such.
  const auto again = lorv::read_bytes(*open.port, 5, millis(10'000));
  REQUIRE(!again.has_value());
  CHECK_EQ(again.error(), IoKind::BrokenPipe);
}

TEST_CASE(write_gives_up_when_the_far_end_stops_taking_bytes) {
  OpenPty open;
  REQUIRE(open.ok());
  const int before = open_fd_count();
  // Far more than the pty holds while nobody reads the master side.
  const Bytes data(256 * 1024, 0x5A);
  const auto start = Clock::now();
  const auto written = lorv::write_bytes(*open.port, data);
  const auto elapsed = Clock::now() - start;
  REQUIRE(!written.has_value());
  CHECK_EQ(written.error(), IoKind::Other);
  CHECK(elapsed >= lorv::kWriteStallLimit);

  // What was taken before the stall stays written, and the port still works.
  const auto delivered = open.pty.drain_master();
  CHECK(delivered.size() > 1024);
  CHECK(delivered.size() < data.size());
  CHECK(lorv::write_bytes(*open.port, Bytes{1}).has_value());
  CHECK_EQ(open_fd_count(), before);
}

}  // namespace

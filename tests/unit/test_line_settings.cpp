// Speed and framing in the kernel's termios2 form. This file uses the
// kernel's terminal header only, like the code it tests.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstring>

#include "fd_count.hpp"
#include "pty_pair.hpp"
#include "serial/line_settings.hpp"
#include "serial/port_handle.hpp"

namespace {

using lorv::ByteSize;
using lorv::LineSettings;
using lorv::ParityMode;
using lorv::StopBitCount;

struct Framing {
  ByteSize size;
  tcflag_t csize;
};
constexpr Framing kSizes[] = {
    {ByteSize::Five, CS5}, {ByteSize::Six, CS6}, {ByteSize::Seven, CS7}, {ByteSize::Eight, CS8}};

struct Parity {
  ParityMode mode;
  tcflag_t cflag;  // of PARENB | PARODD
  tcflag_t iflag;  // of INPCK | IGNPAR
};
constexpr Parity kParities[] = {
    {ParityMode::None, 0, IGNPAR},
    {ParityMode::Odd, PARENB | PARODD, INPCK},
    {ParityMode::Even, PARENB, INPCK},
};

struct Stop {
  StopBitCount count;
  tcflag_t cstopb;
};
constexpr Stop kStops[] = {{StopBitCount::One, 0}, {StopBitCount::Two, CSTOPB}};

// Every bit the line settings may change; everything else must survive.
constexpr tcflag_t kCflagTouched = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD;
constexpr tcflag_t kIflagTouched = INPCK | IGNPAR | IXON | IXOFF;

// A pseudo-terminal has no wire: its driver forces CS8 and clears PARENB
// whatever is asked, so those two can only be checked on a structure.
enum class Target { Structure, Pty };

void check_framing(const termios2& t, const Framing& size, const Parity& parity, const Stop& stop,
                   unsigned baud, Target target = Target::Structure) {
  if (target == Target::Structure) {
    EXPECT_EQ(t.c_cflag & CSIZE, size.csize);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD), parity.cflag);
  } else {
    EXPECT_EQ(t.c_cflag & PARODD, parity.cflag & PARODD);
  }
  EXPECT_EQ(t.c_iflag & (INPCK | IGNPAR), parity.iflag);
  EXPECT_EQ(t.c_cflag & CSTOPB, stop.cstopb);
  EXPECT_EQ(t.c_cflag & CRTSCTS, tcflag_t{0});
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF), tcflag_t{0});
  EXPECT_EQ(t.c_cflag & CBAUD, tcflag_t{BOTHER});
  EXPECT_EQ(t.c_ispeed, speed_t{baud});
  EXPECT_EQ(t.c_ospeed, speed_t{baud});
}

TEST(LineSettings, LineSettingsSetEveryFramingAndKeepOtherBits) {
  for (const bool start_all_ones : {false, true}) {
    termios2 start{};
    if (start_all_ones) std::memset(&start, 0xFF, sizeof start);
    // A distinct input speed field, which must survive as it is.
    start.c_cflag = (start.c_cflag & ~tcflag_t{CIBAUD}) | (tcflag_t{B4800} << IBSHIFT);
    for (const auto& size : kSizes) {
      for (const auto& parity : kParities) {
        for (const auto& stop : kStops) {
          termios2 t = start;
          lorv::apply_line_settings(t, LineSettings{1'000'000, size.size, parity.mode, stop.count});
          check_framing(t, size, parity, stop, 1'000'000);
          EXPECT_EQ(t.c_cflag & CIBAUD, start.c_cflag & CIBAUD);
          EXPECT_EQ(t.c_cflag & ~kCflagTouched, start.c_cflag & ~kCflagTouched);
          EXPECT_EQ(t.c_iflag & ~kIflagTouched, start.c_iflag & ~kIflagTouched);
          EXPECT_EQ(t.c_oflag, start.c_oflag);
          EXPECT_EQ(t.c_lflag, start.c_lflag);
          EXPECT_EQ(t.c_line, start.c_line);
          EXPECT_TRUE(std::memcmp(t.c_cc, start.c_cc, sizeof t.c_cc) == 0);
        }
      }
    }
  }
}

TEST(LineSettings, OpenedPtyCarriesRawModeSpeedAndFraming) {
  auto pty = testing_support::PtyPair::open();
  ASSERT_TRUE(pty.master);
  struct Row {
    unsigned baud;
    Framing size;
    Parity parity;
    Stop stop;
  };
  const Row rows[] = {
      {250'000, kSizes[2], kParities[2], kStops[1]},    // 7E2 at a rate with no Bxxx constant
      {9'600, kSizes[3], kParities[0], kStops[0]},      // 8N1
      {1'000'000, kSizes[0], kParities[1], kStops[0]},  // 5O1
      {57'600, kSizes[3], kParities[0], kStops[1]},     // 8N2
  };
  for (const auto& row : rows) {
    auto port = lorv::PortHandle::open(
        pty.slave_path, LineSettings{row.baud, row.size.size, row.parity.mode, row.stop.count});
    ASSERT_TRUE(port.has_value());
    termios2 t{};
    ASSERT_TRUE(::ioctl(port->fd(), TCGETS2, &t) == 0);
    check_framing(t, row.size, row.parity, row.stop, row.baud, Target::Pty);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), tcflag_t{0});
    EXPECT_EQ(t.c_oflag & OPOST, tcflag_t{0});
    EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL), tcflag_t{0});
    EXPECT_EQ(int{t.c_cc[VMIN]}, 1);
    EXPECT_EQ(int{t.c_cc[VTIME]}, 0);
    EXPECT_EQ(::fcntl(port->fd(), F_GETFL) & O_NONBLOCK, 0);
  }
}

}  // namespace

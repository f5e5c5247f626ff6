// Only the kernel's terminal header is used in this file: see the header.
#include "serial/line_settings.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace lorv {
namespace {

tcflag_t size_flag(ByteSize size) {
  switch (size) {
    case ByteSize::Five: return CS5;
    case ByteSize::Six: return CS6;
    case ByteSize::Seven: return CS7;
    case ByteSize::Eight: return CS8;
  }
  return CS8;
}

}  // namespace

void apply_line_settings(struct ::termios2& settings, const LineSettings& line) {
  settings.c_cflag = (settings.c_cflag & ~tcflag_t{CSIZE}) | size_flag(line.byte_size);

  switch (line.parity) {
    case ParityMode::None:
      settings.c_cflag &= ~tcflag_t{PARENB | PARODD};
      settings.c_iflag &= ~tcflag_t{INPCK};
      settings.c_iflag |= IGNPAR;
      break;
    case ParityMode::Odd:
      settings.c_cflag |= PARENB | PARODD;
      settings.c_iflag |= INPCK;
      settings.c_iflag &= ~tcflag_t{IGNPAR};
      break;
    case ParityMode::Even:
      settings.c_cflag |= PARENB;
      settings.c_cflag &= ~tcflag_t{PARODD};
      settings.c_iflag |= INPCK;
      settings.c_iflag &= ~tcflag_t{IGNPAR};
      break;
  }

  if (line.stop_bits == StopBitCount::Two) {
    settings.c_cflag |= CSTOPB;
  } else {
    settings.c_cflag &= ~tcflag_t{CSTOPB};
  }

  // No hardware (RTS/CTS) and no software (XON/XOFF) flow control.
  settings.c_cflag &= ~tcflag_t{CRTSCTS};
  settings.c_iflag &= ~tcflag_t{IXON | IXOFF};

  // BOTHER tells the driver to take the output speed from c_ospeed as a plain
  // number; CIBAUD is left alone, and with it zero the input runs at the
  // output speed.
  settings.c_cflag = (settings.c_cflag & ~tcflag_t{CBAUD}) | BOTHER;
  settings.c_ispeed = line.baud_rate;
  settings.c_ospeed = line.baud_rate;
}

Result<Done, int> write_line_settings(int fd, const LineSettings& line) {
  struct ::termios2 settings {};
  if (::ioctl(fd, TCGETS2, &settings) < 0) return fail(errno);
  apply_line_settings(settings, line);
  if (::ioctl(fd, TCSETS2, &settings) < 0) return fail(errno);
  return Done{};
}

}  // namespace lorv

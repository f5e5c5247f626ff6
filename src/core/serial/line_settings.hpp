// The framing and speed of a serial line, and how they are written into the
// kernel's terminal settings.
//
// The speed goes through struct termios2 with BOTHER, which takes any number
// of bits per second rather than one of the fixed Bxxx rates. That structure
// comes from <asm/termbits.h>, whose struct termios and flag macros collide
// with the C library's <termios.h>; so it is only declared here, and only the
// translation units that speak termios2 include the kernel header.
#pragma once

#include <cstdint>

#include "support/result.hpp"

struct termios2;

namespace lorv {

enum class ByteSize { Five, Six, Seven, Eight };
enum class ParityMode { None, Odd, Even };
enum class StopBitCount { One, Two };

struct LineSettings {
  std::uint32_t baud_rate;
  ByteSize byte_size;
  ParityMode parity;
  StopBitCount stop_bits;
};

// Sets the character size, parity (with input parity checking to match),
// stop bits and speed (CBAUD = BOTHER, c_ispeed = c_ospeed = baud rate) and
// turns off both kinds of flow control. Everything else, the separate input
// speed field CIBAUD included, stays as it was.
void apply_line_settings(struct ::termios2& settings, const LineSettings& line);

// Reads the descriptor's settings with TCGETS2, applies `line` and writes
// them back with TCSETS2. The error is the errno of the request that failed.
Result<Done, int> write_line_settings(int fd, const LineSettings& line);

}  // namespace lorv

// Terminal attributes as the log shows them, whichever structure carried them.
#pragma once

#include "request_log.hpp"

namespace devsim {

constexpr int kKernelNccs = 19;  // control characters in the kernel's struct termios

struct TermiosWords {
  unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
  unsigned char line = 0;
  unsigned char cc[kKernelNccs] = {};
  // termios2 carries the speeds; struct termios only has the Bxxx code of c_cflag.
  bool has_speeds = false;
  unsigned ispeed = 0, ospeed = 0;
};

void add_termios_fields(const TermiosWords& t, Fields& f);

// The kernel's own struct termios (what TCGETS and TCSETS carry), to and
// from the words, for the C library's termios functions.
TermiosWords words_of_kernel_termios(const void* kernel_termios);
void put_kernel_termios(const TermiosWords& t, void* kernel_termios);
constexpr unsigned kKernelTermiosSize = 36;  // four flag words, c_line, 19 control characters

}  // namespace devsim

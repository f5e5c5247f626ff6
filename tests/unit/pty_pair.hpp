// A pseudo-terminal for tests that need a real tty: the slave side is what
// the port layer opens by path, the master side plays the device at the far
// end of the line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/owned_fd.hpp"

namespace testing_support {

struct PtyPair {
  lorv::OwnedFd master;
  std::string slave_path;

  // A new pair, or an empty master on failure.
  static PtyPair open();

  // Writes to the slave's input and waits (bounded) until the slave's line
  // discipline has queued `count` bytes in all: the pty hands data over in a
  // kernel worker, not inside write(2).
  bool send(const std::vector<std::uint8_t>& bytes, int slave_fd, unsigned expected_queued);

  // Everything the slave has written so far, without waiting for more.
  std::vector<std::uint8_t> drain_master();
};

// The number of bytes queued for reading on a tty descriptor.
unsigned queued_input(int fd);

}  // namespace testing_support

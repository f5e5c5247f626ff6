/*
 * Sets up the two ends of a pseudo-terminal and moves bytes through the master while the code
 * under test holds the slave. Sending polls the slave's input queue until the expected total is
 * there, and draining reads the master until it stays quiet. The slave is handed out only as a
 * path.
 */
#include "pty_pair.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

namespace testing_support {

PtyPair PtyPair::open() {
  PtyPair pair;
  lorv::OwnedFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  // A slave can be opened only after grantpt and unlockpt; on failure the local owner closes the
  // master and the returned pair stays empty.
  if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return pair;
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) return pair;
  pair.master = std::move(master);
  pair.slave_path = name.data();
  return pair;
}

unsigned queued_input(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0) return 0;
  return static_cast<unsigned>(count);
}

bool PtyPair::send(const std::vector<std::uint8_t>& bytes, int slave_fd, unsigned expected_queued) {
  if (!bytes.empty() &&
      ::write(master.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return false;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The total includes bytes left from earlier sends, so callers must count those too.
  while (queued_input(slave_fd) < expected_queued) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::uint8_t> PtyPair::drain_master() {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    pollfd entry{master.get(), POLLIN, 0};
    // Ends after 50 ms without input, or on a hangup with nothing left to read.
    if (::poll(&entry, 1, 50) != 1 || !(entry.revents & POLLIN)) break;
    const ssize_t n = ::read(master.get(), chunk.data(), chunk.size());
    if (n <= 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  return out;
}

}  // namespace testing_support

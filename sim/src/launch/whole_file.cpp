/*
 * Reads a whole file into a string, asking wait_readable before each read whether to go on.
 */
#include "whole_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "launch_signals.hpp"

namespace devsim::launch {

int open_to_read(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Non-blocking mode was wanted for the open alone, which would otherwise wait for a FIFO's
  // writer; later reads block as usual.
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open_to_read(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = wait_readable(fd) ? read(fd, buf, sizeof buf) : -1;
    if (n <= 0) {
      close(fd);
      return n == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace devsim::launch

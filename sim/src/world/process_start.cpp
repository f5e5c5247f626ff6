#include "process_start.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "real_calls.hpp"

namespace devsim {

namespace {

// /proc could not be read: the kernel still tells whether the pid exists.
uint64_t unread(uint32_t pid) {
  return kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH ? 0 : kCannotLook;
}

}  // namespace

uint64_t process_start(uint32_t pid) {
  // Read relative to /proc, as "PID/stat", for our own pid as for any other:
  // qemu-user answers an open of "/proc/self/stat" or "/proc/<its pid>/stat"
  // with a file of its own whose start time is not the kernel's, so a process
  // would not recognise itself in the start the others read for it.
  char path[32];
  std::snprintf(path, sizeof path, "%u/stat", pid);
  int dir = real::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return unread(pid);
  int fd = real::openat(dir, path, O_RDONLY | O_CLOEXEC, 0);
  real::close(dir);
  if (fd < 0) return unread(pid);
  char buf[1024];
  ssize_t n = real::read(fd, buf, sizeof buf - 1);
  real::close(fd);
  if (n <= 0) return unread(pid);
  buf[n] = '\0';
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses:
  // the fields start after the last ')'. The start time is field 22.
  char* p = std::strrchr(buf, ')');
  if (!p || p[1] != ' ') return kCannotLook;
  p += 2;
  if (*p == 'Z' || *p == 'X' || *p == 'x') return 0;
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return kCannotLook;
    ++p;
  }
  uint64_t start = std::strtoull(p, nullptr, 10);
  return start && start != kCannotLook ? start : 1;
}

bool process_alive(uint32_t pid, uint64_t start) {
  const uint64_t now = process_start(pid);
  if (now == 0) return false;
  return now == start || now == kCannotLook || start == kCannotLook;
}

uint64_t own_start() {
  // Not cached across fork(): a child is another process with its own start.
  static uint32_t pid = 0;
  static uint64_t start = 0;
  uint32_t now = static_cast<uint32_t>(getpid());
  if (now != pid || start == kCannotLook) {
    start = process_start(now);
    pid = now;
  }
  return start;
}

}  // namespace devsim

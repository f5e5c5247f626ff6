/*
 * Counts the entries of /proc/self/fd, so that a count taken before and after some work shows a
 * leak; -1 means the directory could not be opened.
 */
#include "fd_count.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <cstring>

namespace testing_support {

int open_fd_count() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

// F_GETFD only reads the descriptor's flags, so the check changes nothing.
bool fd_is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace testing_support

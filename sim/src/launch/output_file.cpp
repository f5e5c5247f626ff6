/*
 * Replaces a file in steps: open makes a temporary file in the target's own folder, commit fills
 * it from a scratch file and renames it over the target, and discard removes what was not renamed.
 * A non-empty part means a temporary file may still be there to remove.
 */
#include "output_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_paths.hpp"

namespace devsim::launch {

bool OutputFile::open(const std::string& given) {
  const auto full = absolute(given);
  if (!full) return false;
  path = *full;
  const size_t slash = path.rfind('/');
  part = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX.part";
  // The 5 is the length of ".part", which follows the six X's that mkostemps fills in.
  fd = mkostemps(part.data(), 5, O_CLOEXEC);
  if (fd < 0) part.clear();
  return fd >= 0;
}

int OutputFile::commit(const std::string& scratch) {
  const int in = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) err = errno;
      break;
    }
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
    if (err) break;
  }
  close(in);
  unlink(scratch.c_str());
  if (err) return err;
  // The umask can only be read by setting it, so it is put back at once. mkostemps made the file
  // with mode 0600; with a umask of 022 it becomes 0644.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return errno;
  if (rename(part.c_str(), path.c_str()) != 0) return errno;
  part.clear();
  return 0;
}

void OutputFile::discard() {
  if (fd >= 0) close(fd);
  fd = -1;
  if (!part.empty()) unlink(part.c_str());
  part.clear();
}

}  // namespace devsim::launch

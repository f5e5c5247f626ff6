// The C library functions that reach a device by its path rather than by a
// descriptor. A simulated device file looks like the kernel's character
// device (stat gives S_IFCHR and its device number; access, readlink and
// the extended attributes answer as for one), the sysfs directories of
// i2c-dev and of the GPIO bus are a small tree of the simulator's own, and
// scandir() and opendir() of /dev list the simulated device files: what
// i2c-tools, libgpiod and ls look at before they open a device.
//
// stdio does its system calls inside the C library, out of this library's
// reach: fopen() of a simulated device gives a stream whose reads and
// writes come back through read() and write() here (it has no descriptor
// of its own: fileno() answers -1).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <limits.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dir_listing.hpp"
#include "exported.hpp"
#include "real_calls.hpp"
#include "simulator.hpp"
#include "stat_answers.hpp"

using devsim::DeviceNode;
using devsim::FdTable;
using devsim::Simulator;


namespace {

int access_path(int dirfd, const char* path, int mode,
                const std::function<int(const char*)>& real) {
  const Named n(dirfd, path);
  if (maybe_sysfs(n.name)) {
    std::string there = Simulator::get().sysfs_path(n.at, n.name);
    if (!there.empty()) return real(there.c_str());
  }
  if (maybe_device(n.name) && Simulator::get().node_at(n.at, n.name)) {
    if (mode & X_OK) {
      errno = EACCES;  // a device file has no execute bits, for root neither
      return -1;
    }
    return 0;
  }
  if (maybe_device(n.name)) {
    const std::string pty = Simulator::get().serial_target(n.at, n.name);
    if (!pty.empty()) return real(pty.c_str());
  }
  int r = real(path);
  if (r < 0 && errno == ENOENT && maybe_device(n.name)) {
    const std::string linked = Simulator::get().linked_device(n.at, n.name);
    if (!linked.empty()) return access_path(AT_FDCWD, linked.c_str(), mode, real);
    const std::string folder = Simulator::get().made_up_folder(n.at, n.name);
    if (!folder.empty()) return real(folder.c_str());
    errno = ENOENT;
  }
  return r;
}

// A stream on a simulated device, whose every transfer goes through the
// simulator as the program's own read() and write() would.
struct Stream {
  int fd;
};

ssize_t stream_read(void* cookie, char* buf, size_t n) {
  return ::read(static_cast<Stream*>(cookie)->fd, buf, n);
}
ssize_t stream_write(void* cookie, const char* buf, size_t n) {
  return ::write(static_cast<Stream*>(cookie)->fd, buf, n);
}
int stream_seek(void*, off64_t*, int) {
  errno = ESPIPE;  // a character device without llseek
  return -1;
}
int stream_close(void* cookie) {
  auto* s = static_cast<Stream*>(cookie);
  int r = ::close(s->fd);
  delete s;
  return r;
}

int open_flags(const char* mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return -1;
  }
  for (const char* m = mode + 1; *m && *m != ','; ++m) {
    if (*m == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*m == 'e') flags |= O_CLOEXEC;
    if (*m == 'x') flags |= O_EXCL;
  }
  return flags;
}

FILE* fopen_common(const char* path, const char* mode, FILE* (*real)(const char*, const char*)) {
  if (maybe_sysfs(path)) {
    std::string there = Simulator::get().sysfs_path(AT_FDCWD, path);
    if (!there.empty()) return real(there.c_str(), mode);
  }
  if (!maybe_device(path) || !mode) return real(path, mode);
  std::string linked;
  if (!Simulator::get().node_at(AT_FDCWD, path) &&
      Simulator::get().serial_target(AT_FDCWD, path).empty()) {
    FILE* f = real(path, mode);
    if (f || errno != ENOENT) return f;
    linked = Simulator::get().linked_device(AT_FDCWD, path);
    if (linked.empty()) {
      errno = ENOENT;
      return nullptr;
    }
    path = linked.c_str();
  }
  int flags = open_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = ::open(path, flags, 0666);
  if (fd < 0) return nullptr;
  auto* s = new Stream{fd};
  FILE* f = fopencookie(s, mode, cookie_io_functions_t{stream_read, stream_write, stream_seek,
                                                       stream_close});
  if (!f) {
    int err = errno;
    ::close(fd);
    delete s;
    errno = err;
  }
  return f;
}

// scandir() of a directory that holds simulated device files lists them
// too, each as the kernel's devtmpfs would (DT_CHR), filtered and sorted
// by the caller's functions.
template <class Dirent, class Real>
int scandir_common(const char* dir, Dirent*** list, int (*filter)(const Dirent*),
                   int (*compar)(const Dirent**, const Dirent**), Real real) {
  std::string there;
  if (maybe_sysfs(dir)) there = Simulator::get().sysfs_path(AT_FDCWD, dir);
  int n = real(there.empty() ? dir : there.c_str(), list, filter, compar);
  if (n < 0 && errno == ENOENT && maybe_device(dir)) {
    there = Simulator::get().made_up_folder(AT_FDCWD, dir);
    if (!there.empty()) n = real(there.c_str(), list, filter, compar);
    if (n < 0) errno = ENOENT;
  }
  if (n < 0 || !maybe_device(dir)) return n;
  std::vector<devsim::ListedName> names = Simulator::get().devices_in(dir);
  if (below_sys(dir) && there.empty())
    for (devsim::ListedName& entry : Simulator::get().sysfs_listed(dir)) names.push_back(std::move(entry));
  std::vector<Dirent*> extra;
  for (const devsim::ListedName& entry : names) {
    const std::string& name = entry.name;
    bool listed = false;
    for (int i = 0; i < n && !listed; ++i) listed = name == (*list)[i]->d_name;
    if (listed || name.size() >= sizeof(Dirent::d_name)) continue;
    auto* d = static_cast<Dirent*>(calloc(1, sizeof(Dirent)));
    if (!d) break;
    d->d_ino = 1;
    d->d_reclen = sizeof(Dirent);
    d->d_type = entry.type;
    memcpy(d->d_name, name.c_str(), name.size() + 1);
    if (filter && !filter(d)) {
      free(d);
      continue;
    }
    extra.push_back(d);
  }
  if (extra.empty()) return n;
  auto* grown = static_cast<Dirent**>(realloc(*list, (n + extra.size()) * sizeof(Dirent*)));
  if (!grown) {
    for (Dirent* d : extra) free(d);
    return n;
  }
  for (Dirent* d : extra) grown[n++] = d;
  if (compar)
    qsort(grown, n, sizeof(Dirent*), reinterpret_cast<int (*)(const void*, const void*)>(compar));
  *list = grown;
  return n;
}

}  // namespace

DEVSIM_EXPORT int stat(const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::stat);
}
DEVSIM_EXPORT int lstat(const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::lstat);
}
DEVSIM_EXPORT int stat64(const char* path, struct stat64* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::stat64);
}
DEVSIM_EXPORT int lstat64(const char* path, struct stat64* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::lstat64);
}
DEVSIM_EXPORT int fstat(int fd, struct stat* st) { return stat_fd(fd, st, devsim::real::fstat); }
DEVSIM_EXPORT int fstat64(int fd, struct stat64* st) { return stat_fd(fd, st, devsim::real::fstat64); }

DEVSIM_EXPORT int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  return stat_at(dirfd, path, st, flags, devsim::real::fstatat);
}
DEVSIM_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  return stat_at(dirfd, path, st, flags, devsim::real::fstatat64);
}

// The entry points of programs built against a C library before 2.33.
DEVSIM_EXPORT int __xstat(int ver, const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st,
                   [&](const char* p, struct stat* s) { return devsim::real::xstat(ver, p, s); });
}
DEVSIM_EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st,
                   [&](const char* p, struct stat* s) { return devsim::real::lxstat(ver, p, s); });
}
DEVSIM_EXPORT int __xstat64(int ver, const char* path, struct stat64* st) {
  return stat_path(AT_FDCWD, path, st, [&](const char* p, struct stat64* s) {
    return devsim::real::xstat64(ver, p, s);
  });
}
DEVSIM_EXPORT int __lxstat64(int ver, const char* path, struct stat64* st) {
  return stat_path(AT_FDCWD, path, st, [&](const char* p, struct stat64* s) {
    return devsim::real::lxstat64(ver, p, s);
  });
}
DEVSIM_EXPORT int __fxstat(int ver, int fd, struct stat* st) {
  return stat_fd(fd, st, [&](int f, struct stat* s) { return devsim::real::fxstat(ver, f, s); });
}
DEVSIM_EXPORT int __fxstat64(int ver, int fd, struct stat64* st) {
  return stat_fd(fd, st,
                 [&](int f, struct stat64* s) { return devsim::real::fxstat64(ver, f, s); });
}
DEVSIM_EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  return stat_path(dirfd, path, st, [&](const char* p, struct stat* s) {
    return devsim::real::fxstatat(ver, dirfd, p, s, flags);
  });
}
DEVSIM_EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
  return stat_path(dirfd, path, st, [&](const char* p, struct stat64* s) {
    return devsim::real::fxstatat64(ver, dirfd, p, s, flags);
  });
}

DEVSIM_EXPORT int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  if (empty_path(path, flags))
    return stat_fd(dirfd, st, [&](int fd, struct statx* s) {
      return devsim::real::statx(fd, path, flags, mask, s);
    });
  return stat_path(dirfd, path, st, [&](const char* p, struct statx* s) {
    return devsim::real::statx(dirfd, p, flags, mask, s);
  });
}

DEVSIM_EXPORT int access(const char* path, int mode) {
  return access_path(AT_FDCWD, path, mode,
                     [&](const char* p) { return devsim::real::access(p, mode); });
}
DEVSIM_EXPORT int faccessat(int dirfd, const char* path, int mode, int flags) {
  return access_path(dirfd, path, mode,
                     [&](const char* p) { return devsim::real::faccessat(dirfd, p, mode, flags); });
}

namespace {

// The descriptor that /proc/self/fd/N (or /proc/PID/fd/N of this process) names, or -1.
int proc_fd(const char* path) {
  if (!path || strncmp(path, "/proc/", 6) != 0) return -1;
  int fd = -1, end = 0;
  unsigned pid = 0;
  if (sscanf(path, "/proc/self/fd/%d%n", &fd, &end) == 1 && path[end] == '\0') return fd;
  end = 0;
  if (sscanf(path, "/proc/%u/fd/%d%n", &pid, &fd, &end) == 2 && path[end] == '\0' &&
      pid == static_cast<unsigned>(getpid()))
    return fd;
  return -1;
}

// readlink(2) copies at most `n` bytes and adds no terminating zero.
ssize_t give_link(const std::string& text, char* buf, size_t n) {
  const size_t len = text.size() < n ? text.size() : n;
  memcpy(buf, text.data(), len);
  return static_cast<ssize_t>(len);
}

template <class Real>
ssize_t readlink_common(int dirfd, const char* path, char* buf, size_t n, Real real) {
  const Named named(dirfd, path);
  if (maybe_sysfs(named.name)) {
    std::string there = Simulator::get().sysfs_path(named.at, named.name);
    if (!there.empty()) return real(there.c_str());
  }
  // A descriptor of a simulated device shows the device path it was opened
  // at, one of a stand-in folder the folder it stands for.
  const int fd = proc_fd(path);
  if (fd >= 0 && FdTable::maybe_tracked(fd)) {
    const std::string opened = Simulator::get().opened_path(fd);
    if (!opened.empty()) return give_link(opened, buf, n);
  }
  if (fd >= 0 && Simulator::any_paths()) {
    const ssize_t r = real(path);
    if (r <= 0) return r;
    const std::string stood_for = Simulator::get().folder_stood_for(std::string(buf, r));
    return stood_for.empty() ? r : give_link(stood_for, buf, n);
  }
  if (maybe_device(named.name) && (Simulator::get().node_at(named.at, named.name) ||
                                   !Simulator::get().serial_target(named.at, named.name).empty())) {
    errno = EINVAL;  // a device file, not a symbolic link
    return -1;
  }
  const ssize_t r = real(path);
  if (r < 0 && errno == ENOENT && maybe_device(named.name) &&
      !Simulator::get().made_up_folder(named.at, named.name).empty())
    errno = EINVAL;  // a folder, as the one that stands for it
  return r;
}

}  // namespace

DEVSIM_EXPORT ssize_t readlink(const char* path, char* buf, size_t n) {
  return readlink_common(AT_FDCWD, path, buf, n,
                         [&](const char* p) { return devsim::real::readlink(p, buf, n); });
}
DEVSIM_EXPORT ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t n) {
  return readlink_common(dirfd, path, buf, n, [&](const char* p) {
    return devsim::real::readlinkat(dirfd, p, buf, n);
  });
}

// Extended attributes (ls -l asks for the security label and the ACL of
// each file): a simulated device file has those of /dev/null, as it has its
// owner and times; a serial peer's path those of its pty, and a made-up
// folder those of the folder that stands for it.
namespace {
template <class Real>
ssize_t attributes_of(const char* path, Real real) {
  if (maybe_device(path) && Simulator::get().node_at(AT_FDCWD, path)) return real("/dev/null");
  const ssize_t r = real(path);
  if (r >= 0 || errno != ENOENT || !maybe_device(path)) return r;
  std::string there = Simulator::get().serial_target(AT_FDCWD, path);
  if (there.empty()) there = Simulator::get().made_up_folder(AT_FDCWD, path);
  if (there.empty()) {
    errno = ENOENT;
    return r;
  }
  return real(there.c_str());
}
}  // namespace

DEVSIM_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  return attributes_of(path, [&](const char* p) { return devsim::real::getxattr(p, name, value, size); });
}
DEVSIM_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  return attributes_of(path, [&](const char* p) { return devsim::real::lgetxattr(p, name, value, size); });
}
DEVSIM_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
  return attributes_of(path, [&](const char* p) { return devsim::real::listxattr(p, list, size); });
}
DEVSIM_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
  return attributes_of(path, [&](const char* p) { return devsim::real::llistxattr(p, list, size); });
}

namespace {

// What realpath() answers for a simulated device file (its own path, as it
// is no link) and for the link that libgpiod 2 follows from the device's
// number to its subsystem, /sys/dev/char/MAJOR:MINOR/subsystem.
std::string simulated_realpath(const char* path) {
  unsigned major, minor;
  int end = 0;
  if (below_sys(path) &&
      sscanf(path, "/sys/dev/char/%u:%u/subsystem%n", &major, &minor, &end) == 2 &&
      path[end] == '\0')
    return Simulator::get().subsystem_of(DeviceNode{major, minor});
  if (below_sys(path)) {
    // Resolved in the tree that stands for /sys, and named as in /sys.
    const std::string there = Simulator::get().sysfs_path(AT_FDCWD, path);
    const std::string below = devsim::absolute_path(AT_FDCWD, path).substr(4);
    if (!there.empty() && there.size() >= below.size()) {
      char root[PATH_MAX], found[PATH_MAX];
      const std::string tree = there.substr(0, there.size() - below.size());
      if (devsim::real::realpath(tree.c_str(), root) && devsim::real::realpath(there.c_str(), found)) {
        const size_t n = strlen(root);
        if (strncmp(found, root, n) == 0 && (found[n] == '/' || found[n] == '\0'))
          return std::string("/sys") + (found + n);
      }
    }
  }
  if (maybe_device(path) && (Simulator::get().node_at(AT_FDCWD, path) ||
                             !Simulator::get().serial_target(AT_FDCWD, path).empty()))
    return devsim::absolute_path(AT_FDCWD, path);
  return {};
}

char* give_path(const std::string& answer, char* resolved) {
  if (!resolved) return strdup(answer.c_str());
  snprintf(resolved, PATH_MAX, "%s", answer.c_str());
  return resolved;
}

// A link that dangles in the real file system may lead to a simulated device.
template <class Real>
char* realpath_common(const char* path, char* resolved, Real real) {
  std::string answer = simulated_realpath(path);
  if (!answer.empty()) return give_path(answer, resolved);
  char* r = real();
  if (r || errno != ENOENT || !maybe_device(path)) return r;
  answer = Simulator::get().linked_device(AT_FDCWD, path);
  if (answer.empty() && !Simulator::get().made_up_folder(AT_FDCWD, path).empty())
    answer = devsim::absolute_path(AT_FDCWD, path);
  if (answer.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  return give_path(answer, resolved);
}

}  // namespace

DEVSIM_EXPORT char* realpath(const char* path, char* resolved) {
  return realpath_common(path, resolved, [&] { return devsim::real::realpath(path, resolved); });
}
DEVSIM_EXPORT char* __realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
  return realpath_common(path, resolved,
                         [&] { return devsim::real::realpath_chk(path, resolved, resolvedlen); });
}

DEVSIM_EXPORT FILE* fopen(const char* path, const char* mode) {
  return fopen_common(path, mode, devsim::real::fopen);
}
DEVSIM_EXPORT FILE* fopen64(const char* path, const char* mode) {
  return fopen_common(path, mode, devsim::real::fopen64);
}

DEVSIM_EXPORT DIR* opendir(const char* path) {
  if (maybe_sysfs(path)) {
    std::string there = Simulator::get().sysfs_path(AT_FDCWD, path);
    if (!there.empty()) return devsim::real::opendir(there.c_str());
  }
  DIR* dir = devsim::real::opendir(path);
  if (!dir && errno == ENOENT && maybe_device(path)) {
    // A folder on the way to a simulated device that the machine lacks.
    const std::string folder = Simulator::get().made_up_folder(AT_FDCWD, path);
    if (!folder.empty()) dir = devsim::real::opendir(folder.c_str());
    if (!dir) errno = ENOENT;
  }
  // readdir of it lists the simulated device files too (interpose_dirs.cpp),
  // and a sysfs folder of the machine the simulated entries in it.
  if (dir && (below_sys(path) || maybe_device(path))) {
    std::vector<devsim::ListedName> names;
    if (maybe_device(path)) names = Simulator::get().devices_in(path);
    if (below_sys(path))
      for (devsim::ListedName& entry : Simulator::get().sysfs_listed(path)) names.push_back(std::move(entry));
    if (!names.empty() || !below_sys(path)) devsim::DirListings::opened(dir, std::move(names));
  }
  return dir;
}

DEVSIM_EXPORT int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
                   int (*compar)(const struct dirent**, const struct dirent**)) {
  return scandir_common(dir, list, filter, compar, devsim::real::scandir);
}
DEVSIM_EXPORT int scandir64(const char* dir, struct dirent64*** list,
                     int (*filter)(const struct dirent64*),
                     int (*compar)(const struct dirent64**, const struct dirent64**)) {
  return scandir_common(dir, list, filter, compar, devsim::real::scandir64);
}

// systemd's sd-device (libudev, udevadm) takes a device only from a
// descriptor on sysfs: one of the simulated sysfs says it is on sysfs.
namespace {
template <class St, class Real>
int statfs_fd(int fd, St* st, Real real) {
  const int r = real(fd, st);
  if (r == 0 && Simulator::any_paths() && Simulator::get().in_sysfs_tree(fd)) st->f_type = SYSFS_MAGIC;
  return r;
}
}  // namespace

DEVSIM_EXPORT int fstatfs(int fd, struct statfs* st) { return statfs_fd(fd, st, devsim::real::fstatfs); }
DEVSIM_EXPORT int fstatfs64(int fd, struct statfs64* st) {
  return statfs_fd(fd, st, devsim::real::fstatfs64);
}

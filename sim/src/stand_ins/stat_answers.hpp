// How the stat family answers for a path or a descriptor: what
// interpose_paths.cpp and the 64-bit-time twins (interpose_time64.cpp)
// share. Each file that includes it has its own copy (an unnamed
// namespace): the struct stat of a file built with _TIME_BITS=64 is not the
// one of the others, so no instance may be merged across them.
#pragma once

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "simulator.hpp"

namespace {

using devsim::DeviceNode;
using devsim::FdTable;
using devsim::Simulator;

// Whether a path could be the simulator's at all: no lock, no system call.
inline bool maybe_device(const char* path) { return path && *path && Simulator::any_paths(); }
inline bool maybe_sysfs(const char* path) { return devsim::maybe_tree_path(path); }
inline bool below_sys(const char* path) { return path && strncmp(path, "/sys/", 5) == 0; }

// i2c-dev and gpiochip nodes are crw-rw---- (udev gives the group to i2c or gpio).
constexpr mode_t kDeviceMode = S_IFCHR | 0660;

template <class St>
void as_device(St* st, DeviceNode n) {
  st->st_mode = kDeviceMode;
  st->st_rdev = makedev(n.major, n.minor);
  st->st_size = 0;
  st->st_blocks = 0;
}

inline void as_device(struct statx* st, DeviceNode n) {
  st->stx_mask |= STATX_TYPE | STATX_MODE;
  st->stx_mode = kDeviceMode;
  st->stx_rdev_major = n.major;
  st->stx_rdev_minor = n.minor;
  st->stx_size = 0;
  st->stx_blocks = 0;
}

// A name relative to a directory descriptor, for the simulator's look-ups:
// the full path it names (one readlink of the descriptor, and only while
// the world has a simulated path), so that an entry of /dev, of the
// simulated sysfs or of a stand-in folder answers as its full path does.
// "" where there is nothing to resolve: AT_FDCWD, an absolute name, a
// descriptor that names no folder. The real call keeps the program's own
// descriptor and name.
inline std::string full_name(int dirfd, const char* path) {
  if (dirfd == AT_FDCWD || !path || !*path || *path == '/' || !Simulator::any_paths()) return {};
  std::string full = Simulator::get().full_path(dirfd, path);
  return full.starts_with('/') ? full : std::string();
}

// The look-ups' (dirfd, path): the full name where there is one.
struct Named {
  Named(int dirfd, const char* path) : full(full_name(dirfd, path)) {
    at = full.empty() ? dirfd : AT_FDCWD;
    name = full.empty() ? path : full.c_str();
  }
  Named(const Named&) = delete;
  Named& operator=(const Named&) = delete;
  std::string full;
  int at;
  const char* name;
};

// A stat of a path: the simulated sysfs is read from its tree; a simulated
// device answers with the attributes of /dev/null (owner, times, the file
// system) as a device file of its own kind and number.
// A serial peer's device path has the attributes of its pty. A path that
// the real call does not find may be a link to a simulated device.
template <class St, class Real>
int stat_path(int dirfd, const char* path, St* st, Real real) {
  const Named n(dirfd, path);
  if (maybe_sysfs(n.name)) {
    std::string there = Simulator::get().sysfs_path(n.at, n.name);
    if (!there.empty()) return real(there.c_str(), st);
  }
  if (maybe_device(n.name)) {
    if (auto node = Simulator::get().node_at(n.at, n.name)) {
      int r = real("/dev/null", st);
      if (r == 0) as_device(st, *node);
      return r;
    }
    const std::string pty = Simulator::get().serial_target(n.at, n.name);
    if (!pty.empty()) return real(pty.c_str(), st);
  }
  int r = real(path, st);
  if (r < 0 && errno == ENOENT && maybe_device(n.name)) {
    const std::string linked = Simulator::get().linked_device(n.at, n.name);
    if (!linked.empty()) return stat_path(AT_FDCWD, linked.c_str(), st, real);
    const std::string folder = Simulator::get().made_up_folder(n.at, n.name);
    if (!folder.empty()) return real(folder.c_str(), st);
    errno = ENOENT;
  }
  return r;
}

template <class St, class Real>
int stat_fd(int fd, St* st, Real real) {
  int r = real(fd, st);
  if (r == 0 && FdTable::maybe_tracked(fd))
    if (auto node = Simulator::get().node_of(fd)) as_device(st, *node);
  return r;
}

inline bool empty_path(const char* path, int flags) { return (flags & AT_EMPTY_PATH) && path && !*path; }

// fstatat(2): of the descriptor itself for an empty path with
// AT_EMPTY_PATH, else of the path; `real` is the C library's own.
template <class St, class Real>
int stat_at(int dirfd, const char* path, St* st, int flags, Real real) {
  if (empty_path(path, flags))
    return stat_fd(dirfd, st, [&](int fd, St* s) { return real(fd, path, s, flags); });
  return stat_path(dirfd, path, st, [&](const char* p, St* s) { return real(dirfd, p, s, flags); });
}

}  // namespace

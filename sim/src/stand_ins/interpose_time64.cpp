// The stat family's 64-bit-time twins, which a 32-bit glibc (2.34 on) gives
// programs built with _TIME_BITS=64: this file is built so (sim/CMakeLists.txt),
// and its struct stat is theirs, with 64-bit times. They answer as their
// classic twins do (stat_answers.hpp).
//
// Nothing here may hand a time structure or a struct stat to code built
// without _TIME_BITS=64: those have the other layout there.
#include <sys/stat.h>

#include "exported.hpp"
#include "real_calls.hpp"
#include "stat_answers.hpp"

static_assert(sizeof(time_t) == 8 && sizeof(((struct stat*)nullptr)->st_mtim.tv_sec) == 8,
              "interpose_time64.cpp is built with _TIME_BITS=64");

DEVSIM_EXPORT int __stat64_time64(const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::stat64_time64);
}
DEVSIM_EXPORT int __lstat64_time64(const char* path, struct stat* st) {
  return stat_path(AT_FDCWD, path, st, devsim::real::lstat64_time64);
}
DEVSIM_EXPORT int __fstat64_time64(int fd, struct stat* st) {
  return stat_fd(fd, st, devsim::real::fstat64_time64);
}
DEVSIM_EXPORT int __fstatat64_time64(int dirfd, const char* path, struct stat* st, int flags) {
  return stat_at(dirfd, path, st, flags, devsim::real::fstatat64_time64);
}

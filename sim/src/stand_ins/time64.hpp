// The times of the 64-bit-time twins (glibc's struct __timespec64 and
// __timeval64 on a 32-bit machine, laid out as the kernel's
// linux/time_types.h) as this library's own struct timespec.
#pragma once

#include <linux/time_types.h>
#include <time.h>

#include <cstdint>
#include <limits>

namespace devsim {

// A number of seconds beyond what this library's time_t holds waits as long
// as it can (some 68 years with a 32-bit one).
inline time_t narrow_seconds(long long s) {
  constexpr long long most = std::numeric_limits<time_t>::max();
  constexpr long long least = std::numeric_limits<time_t>::min();
  return static_cast<time_t>(s > most ? most : s < least ? least : s);
}

// glibc's tv_nsec is 32 bits beside 32 of padding that the program may leave
// unset: as the kernel does for such a program, only the low half counts.
inline timespec narrowed(const __kernel_timespec& t) {
  return timespec{narrow_seconds(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec)};
}

// nullptr for none, else `keep` filled from `t`.
inline const timespec* narrowed(const __kernel_timespec* t, timespec& keep) {
  if (!t) return nullptr;
  keep = narrowed(*t);
  return &keep;
}

}  // namespace devsim

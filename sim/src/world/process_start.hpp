// Telling a live process from a dead one by its pid, when the pid may have
// been handed out again since.
#pragma once

#include <cstdint>

namespace devsim {

// What process_start answers for a process that is there but cannot be
// looked at (this process at its descriptor limit, /proc hidden from it).
inline constexpr uint64_t kCannotLook = UINT64_MAX;

// The start time of process `pid` (clock ticks after boot, from
// /proc/PID/stat), or 0 when it has exited, zombies included: the kernel has
// closed the descriptors of a zombie, so what it held is free again. Only
// the kernel's word (no such process) counts as exited: kCannotLook when
// /proc cannot be read.
uint64_t process_start(uint32_t pid);

// Whether the process `pid` that started at `start` is still there; true
// when that cannot be told.
bool process_alive(uint32_t pid, uint64_t start);

// The calling process's start time, found once per process.
uint64_t own_start();

}  // namespace devsim

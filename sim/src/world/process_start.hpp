// Telling a live process from a dead one by its pid, when the pid may have
// been handed out again since.
#pragma once

#include <cstdint>

namespace devsim {

// The start time of process `pid` (clock ticks after boot, from
// /proc/PID/stat), or 0 when it has exited, zombies included: the kernel has
// closed the descriptors of a zombie, so what it held is free again.
uint64_t process_start(uint32_t pid);

// The calling process's start time, found once per process.
uint64_t own_start();

}  // namespace devsim

// The GPIO lines of the shared world as the character device shows them,
// the same for both versions of its interface: who holds a line, its
// levels, and the line information that v1 and v2 report of it.
#pragma once

#include <linux/gpio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "world_file.hpp"

namespace devsim {

class DeviceHost;

// Whether a line is held. A line whose holder process has died is given
// back here, as the kernel gives it back when the process's descriptors
// close, and the chip descriptors watching it hear it released.
bool line_held(const WorldFile& world, const ChipRecord& chip, uint32_t offset);

// Whether a line drives its level: an output that a request, a handle or
// a kernel driver holds. A released output drives nothing, as gpio-sim's.
inline bool drives(const LineRecord& line) { return line.output && line.requested; }
// Physical level: what an output drives, or what lies on an input.
inline int physical_level(const LineRecord& line) {
  return drives(line) ? line.driven_level : line.input_level;
}
// Logical level: an active-low line reads 1 at the low level.
inline int logical_level(const LineRecord& line) {
  return physical_level(line) ^ (line.active_low ? 1 : 0);
}

// Marks a line as held by the request or handle `holder` of this process,
// for `consumer` ("?" when it is empty).
void take_line(LineRecord& line, uint64_t holder, const char* consumer, size_t consumer_size);
// Forgets a line's holder and clears its request's flags (active-low
// among them); it keeps its direction.
void free_line(LineRecord& line);
// Gives a held line back: freed, it floats to its pull (or what drives it
// from outside), as gpio-sim's lines do, the lines its wire joins float
// with it, and its watchers hear it released.
void release_line(const WorldFile& world, const ChipRecord& chip, uint32_t offset);

// The lines of the chip in `slot` (if it is still `chip_id`) that the
// handle or request `holder` holds, all of `offsets`; null when the chip is
// gone or a reset of the world took them.
LineRecord* lines_held_by(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                          const std::vector<uint32_t>& offsets, uint64_t holder);
// Gives back those of them that this process holds, telling the watchers.
void give_back_lines(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                     const std::vector<uint32_t>& offsets, uint64_t holder);

// read(2) of a descriptor that has an event queue (a v2 line request, a v1
// line event handle; `holder` names both the lines and the queue): as many
// whole entries of `entry_size` as fit in `count`, waiting while none is
// queued, as the kernel's read does, unless the descriptor is non-blocking;
// ENODEV once a reset of the world has taken the lines.
long read_line_events(DeviceHost& sim, int fd, uint32_t slot, uint64_t chip_id,
                      const std::vector<uint32_t>& offsets, uint64_t holder, size_t entry_size,
                      void* buf, size_t count);
// The holding process's last close of such a descriptor: its queue and its
// FIFO go, and the lines are given back.
void release_line_events(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                         const std::vector<uint32_t>& offsets, uint64_t holder,
                         const std::string& fifo);

// A v1 handle's drive and bias request flags as the line keeps them (v2 bits).
uint32_t held_flags_of_v1(uint32_t request_flags);
// What GPIO_V2_GET_LINEINFO_IOCTL reports (and, converted, GPIO_GET_LINEINFO_IOCTL).
void line_info_v2(const WorldFile& world, const ChipRecord& chip, uint32_t offset,
                  gpio_v2_line_info& info);
// The v1 form of v2 line info, as the kernel converts it for v1 callers.
void line_info_v1_of(const gpio_v2_line_info& v2, gpioline_info& v1);

// A line that does not drive sits at what the outside drives on it, else
// at what a wire from a held output gives, else at its pull. Moves it there
// after a request, a reconfiguration, a release, a change of its pull or
// wire, or the end of an outside drive; with `edge_event` a change of level
// is an edge for the request that detects it, as when a pull moves a line
// under an armed interrupt.
void settle_input(const WorldFile& world, const ChipRecord& chip, uint32_t offset, bool edge_event);
// A request's pull-up or pull-down (GPIO_V2_LINE_FLAG_BIAS_* bits) becomes
// the line's pull; other bias leaves the pull as it was.
void take_pull(LineRecord& line, uint64_t v2_flags);
// After line `offset` of `source` began or stopped driving, or changed its
// level: the lines a wire joins to it follow (edges for their requests).
void drive_wires(const WorldFile& world, const ChipRecord& source, uint32_t offset);

inline bool more_than_one(uint64_t bits) { return (bits & (bits - 1)) != 0; }

// Whether every word of a padding field is zero, as the kernel insists.
template <size_t N, class T>
bool all_zero(const T (&words)[N]) {
  for (const T& w : words)
    if (w) return false;
  return true;
}

// Copies a C string field into another, cut to fit with its terminating zero.
template <size_t N>
void copy_name(char (&dst)[N], const char* src, size_t capacity) {
  std::memset(dst, 0, N);
  size_t n = 0;
  while (n < capacity && n + 1 < N && src[n]) ++n;
  std::memcpy(dst, src, n);
}

// The lines whose driven level a model watches: (offset, new physical level,
// or kDrivesNothing).
using LevelChanges = std::vector<std::pair<uint32_t, uint8_t>>;
inline constexpr uint8_t kDrivesNothing = 0xff;

// A model hears of each level a watched output now drives (a wire drives
// its inputs from it), and that it drives nothing once it does not (it was
// released or made an input), with the world let go meanwhile; without a
// change nothing is done, the chip's path not even made into text. `lines`:
// the lines the call requested, reconfigured or gave back, each of which
// drives nothing now is told so if its model heard last that it drives (so
// a line given back by a holder that died is told at its next request).
long tell_models(DeviceHost& sim, const ChipRecord& chip, LevelChanges changed,
                 const std::vector<uint32_t>& lines = {});

// What becomes of a change of a line in the event queues (gpio_events.hpp):
// The level on an input changed from `old_physical`: the edge event that
// the holding request asked for, if any.
void input_changed(const WorldFile& world, const ChipRecord& chip, uint32_t offset, int old_physical);
// A line was requested, released or reconfigured (GPIO_V2_LINE_CHANGED_*):
// every chip descriptor that watches it hears of it.
void line_changed(const WorldFile& world, const ChipRecord& chip, uint32_t offset,
                  uint32_t event_type);

}  // namespace devsim

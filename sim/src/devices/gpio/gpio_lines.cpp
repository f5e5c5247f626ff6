#include "gpio_lines.hpp"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "gpio_events.hpp"
#include "model_link.hpp"
#include "process_start.hpp"
#include "device_host.hpp"

namespace devsim {

bool line_held(const WorldFile& world, const ChipRecord& chip, uint32_t offset) {
  LineRecord& line = world.lines(chip)[offset];
  if (!line.requested) return false;
  // Held by a kernel driver, or by a handle of a process that is still there.
  if (!line.holder_handle) return true;
  if (line.holder_pid == static_cast<uint32_t>(getpid())) return true;
  if (process_alive(line.holder_pid, line.holder_start)) return true;
  // The kernel closed the dead process's descriptor: the line is released
  // as by a close, which its watchers hear (told here, when it is noticed).
  release_line(world, chip, offset);
  return false;
}

void take_line(LineRecord& line, uint64_t holder, const char* consumer, size_t consumer_size) {
  line.requested = 1;
  line.holder_handle = holder;
  line.holder_pid = static_cast<uint32_t>(getpid());
  line.holder_start = own_start();
  copy_name(line.consumer, consumer, consumer_size);
  // The kernel names the holder of a request without a consumer "?".
  if (!line.consumer[0]) copy_name(line.consumer, "?", 2);
  line.held_flags = 0;
  line.debounce_us = 0;
  line.line_seqno = 0;
}

void free_line(LineRecord& line) {
  line.requested = 0;
  line.holder_handle = 0;
  line.holder_pid = 0;
  line.holder_start = 0;
  // gpiolib clears the request's active-low, drive, bias, edge and event
  // clock flags and its debounce period when it frees a line; it keeps the
  // direction.
  line.active_low = 0;
  line.held_flags = 0;
  line.debounce_us = 0;
  line.line_seqno = 0;
  std::memset(line.consumer, 0, sizeof line.consumer);
}

void release_line(const WorldFile& world, const ChipRecord& chip, uint32_t offset) {
  LineRecord& line = world.lines(chip)[offset];
  free_line(line);
  // gpio-sim sets a freed line's value to its pull: an output taken as it
  // is by a later request drives that.
  if (line.output) line.driven_level = line.pull;
  settle_input(world, chip, offset, false);
  drive_wires(world, chip, offset);
  line_changed(world, chip, offset, GPIO_V2_LINE_CHANGED_RELEASED);
}

void take_pull(LineRecord& line, uint64_t v2_flags) {
  if (v2_flags & GPIO_V2_LINE_FLAG_BIAS_PULL_UP) line.pull = 1;
  if (v2_flags & GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN) line.pull = 0;
}

namespace {

// The drive and bias flags in each version's words: a v1 request's, v1
// line info's, and v2's (requests and line info alike).
struct FlagWords {
  uint32_t v1_request;
  uint32_t v1_info;
  uint32_t v2;
};
constexpr FlagWords kDriveAndBias[] = {
    {GPIOHANDLE_REQUEST_OPEN_DRAIN, GPIOLINE_FLAG_OPEN_DRAIN, GPIO_V2_LINE_FLAG_OPEN_DRAIN},
    {GPIOHANDLE_REQUEST_OPEN_SOURCE, GPIOLINE_FLAG_OPEN_SOURCE, GPIO_V2_LINE_FLAG_OPEN_SOURCE},
    {GPIOHANDLE_REQUEST_BIAS_PULL_UP, GPIOLINE_FLAG_BIAS_PULL_UP, GPIO_V2_LINE_FLAG_BIAS_PULL_UP},
    {GPIOHANDLE_REQUEST_BIAS_PULL_DOWN, GPIOLINE_FLAG_BIAS_PULL_DOWN,
     GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
    {GPIOHANDLE_REQUEST_BIAS_DISABLE, GPIOLINE_FLAG_BIAS_DISABLE, GPIO_V2_LINE_FLAG_BIAS_DISABLED},
};

}  // namespace

uint32_t held_flags_of_v1(uint32_t request_flags) {
  uint32_t f = 0;
  for (const FlagWords& w : kDriveAndBias)
    if (request_flags & w.v1_request) f |= w.v2;
  return f;
}

LineRecord* lines_held_by(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                          const std::vector<uint32_t>& offsets, uint64_t holder) {
  ChipRecord* chip = world.chip_by_id(slot, chip_id);
  if (!chip) return nullptr;
  LineRecord* lines = world.lines(*chip);
  for (uint32_t off : offsets)
    if (off >= chip->line_count || lines[off].holder_handle != holder) return nullptr;
  return lines;
}

void give_back_lines(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                     const std::vector<uint32_t>& offsets, uint64_t holder) {
  ChipRecord* chip = world.chip_by_id(slot, chip_id);
  if (!chip) return;
  LineRecord* lines = world.lines(*chip);
  // A forked child closing the copy it inherited leaves the lines to the
  // parent, as the kernel's file stays open in the parent.
  const uint32_t pid = static_cast<uint32_t>(getpid());
  for (uint32_t off : offsets) {
    if (off < chip->line_count && lines[off].holder_handle == holder &&
        lines[off].holder_pid == pid)
      release_line(world, *chip, off);
  }
}

void line_info_v2(const WorldFile& world, const ChipRecord& chip, uint32_t offset,
                  gpio_v2_line_info& info) {
  const bool held = line_held(world, chip, offset);
  LineRecord& line = world.lines(chip)[offset];
  std::memset(&info, 0, sizeof info);
  info.offset = offset;
  copy_name(info.name, line.name, sizeof line.name);
  copy_name(info.consumer, line.consumer, sizeof line.consumer);
  uint64_t f = line.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  if (held) f |= GPIO_V2_LINE_FLAG_USED;
  if (line.active_low) f |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  f |= line.held_flags;
  info.flags = f;
  // The debounce period is the one attribute a line reports, when it has one.
  if (line.debounce_us) {
    info.attrs[0].id = GPIO_V2_LINE_ATTR_ID_DEBOUNCE;
    info.attrs[0].debounce_period_us = line.debounce_us;
    info.num_attrs = 1;
  }
}

void line_info_v1_of(const gpio_v2_line_info& v2, gpioline_info& v1) {
  std::memset(&v1, 0, sizeof v1);
  v1.line_offset = v2.offset;
  copy_name(v1.name, v2.name, sizeof v2.name);
  copy_name(v1.consumer, v2.consumer, sizeof v2.consumer);
  struct Pair {
    uint64_t v2;
    uint32_t v1;
  };
  // v1 has no INPUT flag, no edges and no event clocks.
  constexpr Pair kFlags[] = {
      {GPIO_V2_LINE_FLAG_USED, GPIOLINE_FLAG_KERNEL},
      {GPIO_V2_LINE_FLAG_OUTPUT, GPIOLINE_FLAG_IS_OUT},
      {GPIO_V2_LINE_FLAG_ACTIVE_LOW, GPIOLINE_FLAG_ACTIVE_LOW},
  };
  for (const Pair& p : kFlags)
    if (v2.flags & p.v2) v1.flags |= p.v1;
  for (const FlagWords& w : kDriveAndBias)
    if (v2.flags & w.v2) v1.flags |= w.v1_info;
}

namespace {

// The level a wire puts on `line`: its source's, while that drives; else -1.
int wire_level(const WorldFile& world, const LineRecord& line) {
  if (!line.wired) return -1;
  for (const ChipRecord& chip : world.state().chips) {
    if (chip.id != line.wire_chip_id) continue;
    if (line.wire_offset >= chip.line_count) return -1;
    const LineRecord& source = world.lines(chip)[line.wire_offset];
    return drives(source) ? source.driven_level : -1;
  }
  return -1;
}

}  // namespace

void settle_input(const WorldFile& world, const ChipRecord& chip, uint32_t offset, bool edge_event) {
  LineRecord& line = world.lines(chip)[offset];
  if (drives(line) || line.outside_drive) return;
  const int before = physical_level(line);
  const int wired = wire_level(world, line);
  line.input_level = static_cast<uint8_t>(wired >= 0 ? wired : line.pull);
  if (edge_event) input_changed(world, chip, offset, before);
}

void drive_wires(const WorldFile& world, const ChipRecord& source, uint32_t offset) {
  if (!world.lines(source)[offset].wire_source) return;
  for (const ChipRecord& chip : world.state().chips) {
    if (!chip.id) continue;
    LineRecord* lines = world.lines(chip);
    for (uint32_t i = 0; i < chip.line_count; ++i)
      if (lines[i].wired && lines[i].wire_chip_id == source.id && lines[i].wire_offset == offset)
        settle_input(world, chip, i, true);
  }
}

long tell_models(DeviceHost& sim, const ChipRecord& chip, LevelChanges changed,
                 const std::vector<uint32_t>& lines) {
  LineRecord* records = sim.world().lines(chip);
  for (uint32_t off : lines)
    if (off < chip.line_count && records[off].watched && records[off].model_drives &&
        !drives(records[off]))
      changed.emplace_back(off, kDrivesNothing);
  if (changed.empty()) return 0;
  for (const auto& [offset, level] : changed) records[offset].model_drives = level != kDrivesNothing;
  const std::string chip_path = text_of(chip.path);
  const char* socket = sim.world().header().model_socket;
  return sim.outside_world_lock([&] {
    long status = 0;
    for (const auto& [offset, level] : changed) {
      ModelAnswer a = level == kDrivesNothing
                          ? ask_model(socket, ModelRequest::kGpioReleased, chip_path, offset, nullptr, 0)
                          : ask_model(socket, ModelRequest::kGpioOutput, chip_path, offset, &level, 1);
      if (a.status < 0) status = a.status;
    }
    return status;
  });
}

long read_line_events(DeviceHost& sim, int fd, uint32_t slot, uint64_t chip_id,
                      const std::vector<uint32_t>& offsets, uint64_t holder, size_t entry_size,
                      void* buf, size_t count) {
  if (count < entry_size) return -EINVAL;
  for (;;) {
    if (!lines_held_by(sim.world(), slot, chip_id, offsets, holder)) return -ENODEV;
    EventQueueRecord* q = EventQueues(sim.world()).find(holder);
    if (q && !queue_empty(*q)) {
      size_t n = queue_pop(*q, buf, count / entry_size);
      if (queue_empty(*q)) drain_event_fifo(fd);
      return static_cast<long>(n * entry_size);
    }
    if (long r = sim.wait_for_events(fd); r < 0) return r;
  }
}

void release_line_events(const WorldFile& world, uint32_t slot, uint64_t chip_id,
                         const std::vector<uint32_t>& offsets, uint64_t holder,
                         const std::string& fifo) {
  EventQueues(world).remove(holder);
  unlink(fifo.c_str());
  give_back_lines(world, slot, chip_id, offsets, holder);
}

namespace {

uint64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

void input_changed(const WorldFile& world, const ChipRecord& chip, uint32_t offset, int old_physical) {
  LineRecord& line = world.lines(chip)[offset];
  if (line.output || physical_level(line) == old_physical || !line_held(world, chip, offset)) return;
  if (!line.holder_handle) return;
  EventQueueRecord* q = EventQueues(world).find(line.holder_handle);
  if (!q || (q->kind != kEdgeEvents && q->kind != kEdgeEventsV1)) return;
  // Edges are logical: on an active-low line a rising edge is the level
  // going low, as the kernel swaps the interrupt's trigger for it.
  const bool rising = logical_level(line) == 1;
  if (q->kind == kEdgeEventsV1) {
    if (!(q->v1_edges & (rising ? GPIOEVENT_REQUEST_RISING_EDGE : GPIOEVENT_REQUEST_FALLING_EDGE)))
      return;
    gpioevent_data e;
    std::memset(&e, 0, sizeof e);
    e.timestamp = clock_ns(CLOCK_MONOTONIC);
    e.id = rising ? GPIOEVENT_EVENT_RISING_EDGE : GPIOEVENT_EVENT_FALLING_EDGE;
    queue_push(*q, &e);
    return;
  }
  if (!(line.held_flags & (rising ? GPIO_V2_LINE_FLAG_EDGE_RISING : GPIO_V2_LINE_FLAG_EDGE_FALLING)))
    return;
  gpio_v2_line_event e;
  std::memset(&e, 0, sizeof e);
  e.timestamp_ns = clock_ns(line.held_flags & GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME
                                ? CLOCK_REALTIME
                                : CLOCK_MONOTONIC);
  e.id = rising ? GPIO_V2_LINE_EVENT_RISING_EDGE : GPIO_V2_LINE_EVENT_FALLING_EDGE;
  e.offset = offset;
  // Both numbers count the events that happened, those the queue had no
  // room for included: that is how a reader sees it missed some.
  e.line_seqno = ++line.line_seqno;
  e.seqno = q->num_lines == 1 ? e.line_seqno : ++q->seqno;
  queue_push(*q, &e);
}

void line_changed(const WorldFile& world, const ChipRecord& chip, uint32_t offset,
                  uint32_t event_type) {
  EventQueueRecord* queues = world.event_queues();
  bool built = false;
  gpio_v2_line_info_changed change;
  for (size_t i = 0; i < kMaxEventQueues; ++i) {
    EventQueueRecord& q = queues[i];
    const bool watcher = q.kind == kLineInfoChanges || q.kind == kLineInfoChangesV1;
    if (!q.file_id || !watcher || q.chip_id != chip.id) continue;
    if (!(q.watched[offset / 8] & (1u << (offset % 8)))) continue;
    if (!built) {
      std::memset(&change, 0, sizeof change);
      line_info_v2(world, chip, offset, change.info);
      change.timestamp_ns = clock_ns(CLOCK_MONOTONIC);
      change.event_type = event_type;
      built = true;
    }
    queue_push(q, &change);
  }
}

}  // namespace devsim

#include "gpio_line_request.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "gpio_events.hpp"
#include "gpio_lines.hpp"
#include "real_calls.hpp"
#include "device_host.hpp"

namespace devsim {

namespace {

constexpr uint64_t kDirection = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_OUTPUT;
constexpr uint64_t kEdges = GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
constexpr uint64_t kDrive = GPIO_V2_LINE_FLAG_OPEN_DRAIN | GPIO_V2_LINE_FLAG_OPEN_SOURCE;
constexpr uint64_t kBias = GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                           GPIO_V2_LINE_FLAG_BIAS_DISABLED;
constexpr uint64_t kClocks = GPIO_V2_LINE_FLAG_EVENT_CLOCK_REALTIME |
                             GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE;
constexpr uint64_t kValid = GPIO_V2_LINE_FLAG_ACTIVE_LOW | kDirection | kEdges | kDrive | kBias |
                            kClocks;

// The flags that apply to line `index`: those of the first flags
// attribute whose mask names it, else the configuration's own.
uint64_t flags_of(const gpio_v2_line_config& c, size_t index) {
  const uint64_t bit = uint64_t{1} << index;
  for (uint32_t i = 0; i < c.num_attrs; ++i)
    if (c.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (c.attrs[i].mask & bit))
      return c.attrs[i].attr.flags;
  return c.flags;
}

// The logical output value of line `index`: 0 unless an attribute sets it.
int output_value_of(const gpio_v2_line_config& c, size_t index) {
  const uint64_t bit = uint64_t{1} << index;
  for (uint32_t i = 0; i < c.num_attrs; ++i)
    if (c.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (c.attrs[i].mask & bit))
      return (c.attrs[i].attr.values & bit) ? 1 : 0;
  return 0;
}

// The debounce attribute of line `index`, if one names it.
const gpio_v2_line_attribute* debounce_of(const gpio_v2_line_config& c, size_t index) {
  const uint64_t bit = uint64_t{1} << index;
  for (uint32_t i = 0; i < c.num_attrs; ++i)
    if (c.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_DEBOUNCE && (c.attrs[i].mask & bit))
      return &c.attrs[i].attr;
  return nullptr;
}

// The kernel's rules for one line's flags.
long check_flags(uint64_t f) {
  if (f & ~kValid) return -EINVAL;
  // No hardware timestamp engine here, as on a kernel built without one.
  if (f & GPIO_V2_LINE_FLAG_EVENT_CLOCK_HTE) return -EOPNOTSUPP;
  if ((f & kDirection) == kDirection) return -EINVAL;
  // Edge detection needs an input, drive flags an output, bias a direction.
  if ((f & kEdges) && !(f & GPIO_V2_LINE_FLAG_INPUT)) return -EINVAL;
  if ((f & kDrive) == kDrive) return -EINVAL;
  if ((f & kDrive) && !(f & GPIO_V2_LINE_FLAG_OUTPUT)) return -EINVAL;
  if ((f & kBias) && !(f & kDirection)) return -EINVAL;
  if (more_than_one(f & kBias)) return -EINVAL;
  return 0;
}

long check_config(const gpio_v2_line_config& c, size_t lines) {
  if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX || !all_zero(c.padding)) return -EINVAL;
  for (size_t i = 0; i < lines; ++i) {
    const uint64_t f = flags_of(c, i);
    if (long r = check_flags(f)) return r;
    // Debouncing needs an explicit input.
    if (debounce_of(c, i) && !(f & GPIO_V2_LINE_FLAG_INPUT)) return -EINVAL;
  }
  return 0;
}

// The queue of edge events holds a power of two of them (the kernel's
// kfifo rounds up), at least two: a request asking for one cannot detect
// edges at all.
uint32_t queue_capacity(uint32_t asked, size_t lines) {
  uint32_t n = asked ? std::min(asked, kMaxEdgeEvents) : static_cast<uint32_t>(lines * 16);
  uint32_t capacity = 1;
  while (capacity < n) capacity <<= 1;
  return capacity;
}

}  // namespace

GpioLineRequestFile::GpioLineRequestFile(uint32_t slot, uint64_t chip_id, uint64_t id,
                                         std::vector<uint32_t> offsets, uint32_t event_buffer_size,
                                         std::string fifo)
    : slot_(slot),
      chip_id_(chip_id),
      id_(id),
      offsets_(std::move(offsets)),
      event_buffer_size_(event_buffer_size),
      fifo_(std::move(fifo)),
      owner_pid_(static_cast<uint32_t>(getpid())) {}

long request_lines_v2(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<gpio_v2_line_request*>(arg);
  if (req->num_lines == 0 || req->num_lines > GPIO_V2_LINES_MAX || !all_zero(req->padding))
    return -EINVAL;
  if (long r = check_config(req->config, req->num_lines)) return r;
  LineRecord* lines = sim.world().lines(chip);
  // Offsets are checked and lines taken one by one, as the kernel does; a
  // line met twice in one request is busy the second time.
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < req->num_lines; ++i) {
    const uint32_t off = req->offsets[i];
    if (off >= chip.line_count) return -EINVAL;
    if (line_held(sim.world(), chip, off)) return -EBUSY;
    for (uint32_t taken : offsets)
      if (taken == off) return -EBUSY;
    offsets.push_back(off);
  }
  const uint64_t id = sim.world().next_id();
  std::string fifo;
  // The request's descriptor is read-only and close-on-exec, as the kernel makes it.
  int fd = open_event_fifo(sim.events_dir(), id, O_CLOEXEC, fifo);
  if (fd < 0) return fd;
  auto file = std::make_shared<GpioLineRequestFile>(slot, chip.id, id, offsets,
                                                    req->event_buffer_size, fifo);
  file->set_access_mode(O_RDONLY);
  char consumer[sizeof req->consumer];
  std::memcpy(consumer, req->consumer, sizeof consumer);
  consumer[sizeof consumer - 1] = '\0';
  for (uint32_t off : offsets) take_line(lines[off], id, consumer, sizeof consumer);
  if (long r = file->prepare_events(req->config, sim); r < 0) {
    for (uint32_t off : offsets) free_line(lines[off]);
    real::close(fd);
    unlink(fifo.c_str());
    return r;
  }
  req->fd = fd;
  GpioLineRequestFile& request = *file;
  sim.register_descriptor(fd, text_of(chip.path), std::move(file));
  // What a model of an output hears does not decide whether the request is made.
  request.apply(chip, req->config, true, sim);
  return 0;
}

long GpioLineRequestFile::prepare_events(const gpio_v2_line_config& config, DeviceHost& sim) {
  // The queue of edge events is made when a line first detects edges.
  bool edges = false;
  for (size_t i = 0; i < offsets_.size(); ++i)
    edges = edges || (flags_of(config, i) & kEdges);
  EventQueues queues(sim.world());
  if (edges && !queues.find(id_)) {
    const uint32_t capacity = queue_capacity(event_buffer_size_, offsets_.size());
    if (capacity < 2) return -EINVAL;
    EventQueueRecord* q =
        queues.create(id_, kEdgeEvents, sizeof(gpio_v2_line_event), capacity, fifo_);
    if (!q) return -ENOMEM;
    q->num_lines = static_cast<uint32_t>(offsets_.size());
  }
  return 0;
}

long GpioLineRequestFile::apply(ChipRecord& chip, const gpio_v2_line_config& config,
                                bool requesting, DeviceHost& sim) {
  LineRecord* lines = sim.world().lines(chip);
  LevelChanges changed;
  for (size_t i = 0; i < offsets_.size(); ++i) {
    LineRecord& line = lines[offsets_[i]];
    const uint64_t f = flags_of(config, i);
    // A reconfiguration leaves a line that it gives no direction as it is,
    // and tells no watcher of it, as the current kernel does.
    if (!requesting && !(f & kDirection)) continue;
    // A request as an output is told its level, whatever the line drove.
    const uint8_t before = line.output && !requesting ? line.driven_level : kDrivesNothing;
    // What the line's edge detector is armed with: the kernel keeps it
    // through a reconfiguration that leaves these as they were.
    const uint32_t edges_before = line.held_flags & (kEdges | kClocks);
    const uint32_t debounce_before = line.debounce_us;
    line.active_low = (f & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 1 : 0;
    // A line asked for neither direction is taken as it is.
    if (f & GPIO_V2_LINE_FLAG_OUTPUT) {
      line.output = 1;
      line.driven_level = static_cast<uint8_t>(output_value_of(config, i) ^ line.active_low);
      line.held_flags = static_cast<uint32_t>(f & (kDrive | kBias | kClocks));
      line.debounce_us = 0;
    } else if (f & GPIO_V2_LINE_FLAG_INPUT) {
      line.output = 0;
      line.held_flags = static_cast<uint32_t>(f & (kEdges | kDrive | kBias | kClocks));
      // This simulator has no bouncing contacts: the period is kept and
      // shown, and every level put on the line has lasted longer than it.
      const gpio_v2_line_attribute* debounce = debounce_of(config, i);
      line.debounce_us = debounce ? debounce->debounce_period_us : 0;
    } else {
      line.held_flags = static_cast<uint32_t>(f & (kDrive | kBias | kClocks));
    }
    take_pull(line, f);
    // The kernel applies the bias before it arms edge detection, and keeps
    // the armed interrupt through a reconfiguration with the same edges: a
    // pull that moves the input then is an edge event.
    const bool kept_armed = !requesting && (edges_before & kEdges) &&
                            edges_before == (line.held_flags & (kEdges | kClocks)) &&
                            debounce_before == line.debounce_us;
    settle_input(sim.world(), chip, offsets_[i], kept_armed);
    drive_wires(sim.world(), chip, offsets_[i]);
    if (line.watched && line.output && line.driven_level != before)
      changed.emplace_back(offsets_[i], line.driven_level);
    line_changed(sim.world(), chip, offsets_[i],
                 requesting ? GPIO_V2_LINE_CHANGED_REQUESTED : GPIO_V2_LINE_CHANGED_CONFIG);
  }
  return tell_models(sim, chip, std::move(changed), offsets_);
}

ChipRecord* GpioLineRequestFile::chip(DeviceHost& sim) const {
  return sim.world().chip_by_id(slot_, chip_id_);
}

LineRecord* GpioLineRequestFile::lines(DeviceHost& sim) const {
  return lines_held_by(sim.world(), slot_, chip_id_, offsets_, id_);
}

void GpioLineRequestFile::release(DeviceHost& sim) {
  // A forked child closing the copy it inherited leaves all to the parent,
  // as the kernel's file stays open in the parent.
  if (owner_pid_ != static_cast<uint32_t>(getpid())) return;
  release_line_events(sim.world(), slot_, chip_id_, offsets_, id_, fifo_);
  if (!sim.in_call()) return;  // the line's next request tells its model
  if (const ChipRecord* c = chip(sim)) tell_models(sim, *c, {}, offsets_);
}

long GpioLineRequestFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  LineRecord* lines = this->lines(sim);
  // The lines were taken from this request by a reset of the world.
  if (!lines) return -ENODEV;
  const size_t n = offsets_.size();
  switch (request) {
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      auto* v = static_cast<gpio_v2_line_values*>(arg);
      const uint64_t mask = n == 64 ? v->mask : v->mask & ((uint64_t{1} << n) - 1);
      if (!mask) return -EINVAL;
      uint64_t bits = 0;
      for (size_t i = 0; i < n; ++i)
        if ((mask >> i) & 1 && logical_level(lines[offsets_[i]])) bits |= uint64_t{1} << i;
      v->bits = bits;
      return 0;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      auto* v = static_cast<const gpio_v2_line_values*>(arg);
      const uint64_t mask = n == 64 ? v->mask : v->mask & ((uint64_t{1} << n) - 1);
      // Every line set must be an output; nothing is set otherwise.
      for (size_t i = 0; i < n; ++i)
        if ((mask >> i) & 1 && !lines[offsets_[i]].output) return -EPERM;
      if (!mask) return -EINVAL;
      LevelChanges changed;
      for (size_t i = 0; i < n; ++i) {
        if (!((mask >> i) & 1)) continue;
        LineRecord& line = lines[offsets_[i]];
        const uint8_t level = static_cast<uint8_t>(((v->bits >> i) & 1) ^ line.active_low);
        if (line.watched && level != line.driven_level) changed.emplace_back(offsets_[i], level);
        line.driven_level = level;
        drive_wires(sim.world(), *chip(sim), offsets_[i]);
      }
      return tell_models(sim, *chip(sim), std::move(changed));
    }
    case GPIO_V2_LINE_SET_CONFIG_IOCTL: {
      if (!arg) return -EFAULT;
      auto* config = static_cast<const gpio_v2_line_config*>(arg);
      if (long r = check_config(*config, n)) return r;
      if (long r = prepare_events(*config, sim)) return r;
      return apply(*chip(sim), *config, false, sim);
    }
    default: return -EINVAL;
  }
}

long GpioLineRequestFile::read(void* buf, size_t count, int fd, DeviceHost& sim) {
  return read_line_events(sim, fd, slot_, chip_id_, offsets_, id_, sizeof(gpio_v2_line_event), buf,
                          count);
}

bool GpioLineRequestFile::poll(RequestId, uint32_t, long long, short& revents, long& result, DeviceHost& sim) {
  if (sim.world().chip_by_id(slot_, chip_id_)) return false;
  revents = POLLHUP | POLLERR;
  result = 1;
  return true;
}

}  // namespace devsim

#include "gpio_line_handle.hpp"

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

constexpr uint32_t kDirectionFlags = GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT;
constexpr uint32_t kDriveFlags = GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE;
constexpr uint32_t kBiasFlags = GPIOHANDLE_REQUEST_BIAS_PULL_UP |
                                GPIOHANDLE_REQUEST_BIAS_PULL_DOWN | GPIOHANDLE_REQUEST_BIAS_DISABLE;
constexpr uint32_t kValidFlags =
    kDirectionFlags | GPIOHANDLE_REQUEST_ACTIVE_LOW | kDriveFlags | kBiasFlags;

// The configuration rules of a v1 line request.
bool valid_request_flags(uint32_t flags) {
  if (flags & ~kValidFlags) return false;
  uint32_t direction = flags & kDirectionFlags;
  if (more_than_one(direction)) return false;
  // As-is (no direction): only ACTIVE_LOW may come along.
  if (!direction && (flags & ~GPIOHANDLE_REQUEST_ACTIVE_LOW)) return false;
  // Drive flags need an output, and only one of them.
  if ((flags & kDriveFlags) && !(flags & GPIOHANDLE_REQUEST_OUTPUT)) return false;
  if (more_than_one(flags & kDriveFlags)) return false;
  // One bias flag at most, and only with a direction.
  if (more_than_one(flags & kBiasFlags)) return false;
  return true;
}

// Puts one line of a v1 handle into the state `flags` ask for: an output
// driving the logical `value`, an input (at what its bias gives, where
// nothing drives it), or either as it is.
void configure_line(const WorldFile& world, ChipRecord& chip, uint32_t offset, uint32_t flags,
                    bool active_low, uint8_t value) {
  LineRecord& line = world.lines(chip)[offset];
  line.held_flags = held_flags_of_v1(flags);
  take_pull(line, line.held_flags);
  line.active_low = active_low ? 1 : 0;
  if (flags & GPIOHANDLE_REQUEST_OUTPUT) {
    line.output = 1;
    line.driven_level = static_cast<uint8_t>((value ? 1 : 0) ^ line.active_low);
  } else if (flags & GPIOHANDLE_REQUEST_INPUT) {
    line.output = 0;
  }
  // A v1 handle detects no edges: a pull moving its input is no event.
  settle_input(world, chip, offset, false);
  drive_wires(world, chip, offset);
}

}  // namespace

long request_line_handle(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<gpiohandle_request*>(arg);
  if (req->lines == 0 || req->lines > GPIOHANDLES_MAX) return -EINVAL;
  if (!valid_request_flags(req->flags)) return -EINVAL;
  LineRecord* lines = sim.world().lines(chip);
  // Offsets are checked and lines taken one by one, as the kernel does; a
  // line met twice in one request is busy the second time.
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i < req->lines; ++i) {
    uint32_t off = req->lineoffsets[i];
    if (off >= chip.line_count) return -EINVAL;
    if (line_held(sim.world(), chip, off)) return -EBUSY;
    if (std::find(offsets.begin(), offsets.end(), off) != offsets.end()) return -EBUSY;
    offsets.push_back(off);
  }
  // The handle is a descriptor of its own, read-only and close-on-exec.
  int fd = real::open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -errno;

  const uint64_t id = sim.world().next_id();
  const bool want_active_low = req->flags & GPIOHANDLE_REQUEST_ACTIVE_LOW;
  for (uint32_t i = 0; i < offsets.size(); ++i) {
    LineRecord& line = lines[offsets[i]];
    take_line(line, id, req->consumer_label, sizeof req->consumer_label);
    const bool active_low = line.request_clears_active_low ? want_active_low
                                                           : line.active_low || want_active_low;
    configure_line(sim.world(), chip, offsets[i], req->flags, active_low, req->default_values[i]);
    line_changed(sim.world(), chip, offsets[i], GPIO_V2_LINE_CHANGED_REQUESTED);
  }
  LevelChanges changed;
  for (uint32_t off : offsets)
    if (lines[off].watched && lines[off].output) changed.emplace_back(off, lines[off].driven_level);
  req->fd = fd;
  const std::string path = text_of(chip.path);
  auto file = std::make_shared<GpioLineHandleFile>(slot, chip.id, id, offsets);
  sim.register_descriptor(fd, path, std::move(file));
  tell_models(sim, chip, std::move(changed), offsets);
  return 0;
}

LineRecord* GpioLineHandleFile::lines(DeviceHost& sim) const {
  return lines_held_by(sim.world(), slot_, chip_id_, offsets_, id_);
}

void GpioLineHandleFile::release(DeviceHost& sim) {
  give_back_lines(sim.world(), slot_, chip_id_, offsets_, id_);
  // Closed behind the simulator's back, no model can be asked now: the
  // line's next request tells it.
  if (!sim.in_call()) return;
  if (const ChipRecord* chip = sim.world().chip_by_id(slot_, chip_id_)) tell_models(sim, *chip, {}, offsets_);
}

GpioLineEventFile::GpioLineEventFile(uint32_t slot, uint64_t chip_id, uint64_t id,
                                     uint32_t offset, std::string fifo)
    : slot_(slot),
      chip_id_(chip_id),
      id_(id),
      offsets_{offset},
      fifo_(std::move(fifo)),
      owner_pid_(static_cast<uint32_t>(getpid())) {}

long request_line_events(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<gpioevent_request*>(arg);
  const uint32_t offset = req->lineoffset;
  if (offset >= chip.line_count) return -EINVAL;
  const uint32_t flags = req->handleflags;
  constexpr uint32_t kEdges = GPIOEVENT_REQUEST_RISING_EDGE | GPIOEVENT_REQUEST_FALLING_EDGE;
  if ((flags & ~kValidFlags) || (req->eventflags & ~kEdges)) return -EINVAL;
  // Events are looked for on inputs only; one bias flag at most.
  if (flags & (GPIOHANDLE_REQUEST_OUTPUT | kDriveFlags)) return -EINVAL;
  if (more_than_one(flags & kBiasFlags)) return -EINVAL;
  LineRecord& line = sim.world().lines(chip)[offset];
  if (line_held(sim.world(), chip, offset)) return -EBUSY;

  const uint64_t id = sim.world().next_id();
  std::string fifo;
  int fd = open_event_fifo(sim.events_dir(), id, O_CLOEXEC, fifo);
  if (fd < 0) return fd;
  EventQueueRecord* q = EventQueues(sim.world())
                            .create(id, kEdgeEventsV1, sizeof(gpioevent_data), kV1EventQueueSize, fifo);
  if (!q) {
    real::close(fd);
    unlink(fifo.c_str());
    return -ENOMEM;
  }
  q->v1_edges = req->eventflags;
  take_line(line, id, req->consumer_label, sizeof req->consumer_label);
  line.held_flags = held_flags_of_v1(flags);
  take_pull(line, line.held_flags);
  if (line.request_clears_active_low)
    line.active_low = (flags & GPIOHANDLE_REQUEST_ACTIVE_LOW) ? 1 : 0;
  else
    line.active_low = line.active_low || (flags & GPIOHANDLE_REQUEST_ACTIVE_LOW);
  line.output = 0;
  // The kernel sets the bias before it arms the line's interrupt: a pull
  // that moves the input now is no event.
  settle_input(sim.world(), chip, offset, false);
  drive_wires(sim.world(), chip, offset);
  line_changed(sim.world(), chip, offset, GPIO_V2_LINE_CHANGED_REQUESTED);
  req->fd = fd;
  auto file = std::make_shared<GpioLineEventFile>(slot, chip.id, id, offset, std::move(fifo));
  file->set_access_mode(O_RDONLY);
  sim.register_descriptor(fd, text_of(chip.path), std::move(file));
  tell_models(sim, chip, {}, {offset});
  return 0;
}

long GpioLineEventFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  LineRecord* lines = lines_held_by(sim.world(), slot_, chip_id_, offsets_, id_);
  if (!lines) return -ENODEV;
  // The one request an event handle answers: its line's logical value.
  if (request != GPIOHANDLE_GET_LINE_VALUES_IOCTL) return -EINVAL;
  if (!arg) return -EFAULT;
  auto* data = static_cast<gpiohandle_data*>(arg);
  std::memset(data->values, 0, sizeof data->values);
  data->values[0] = static_cast<__u8>(logical_level(lines[offsets_[0]]));
  return 0;
}

long GpioLineEventFile::read(void* buf, size_t count, int fd, DeviceHost& sim) {
  return read_line_events(sim, fd, slot_, chip_id_, offsets_, id_, sizeof(gpioevent_data), buf,
                          count);
}

void GpioLineEventFile::release(DeviceHost& sim) {
  if (owner_pid_ != static_cast<uint32_t>(getpid())) return;
  release_line_events(sim.world(), slot_, chip_id_, offsets_, id_, fifo_);
}

long GpioLineHandleFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  LineRecord* lines = this->lines(sim);
  // The lines were taken from this handle by a reset of the world.
  if (!lines) return -ENODEV;
  switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      auto* data = static_cast<gpiohandle_data*>(arg);
      std::memset(data->values, 0, sizeof data->values);
      // Values are logical: an active-low line reads 1 at the low level.
      for (size_t i = 0; i < offsets_.size(); ++i)
        data->values[i] = static_cast<__u8>(logical_level(lines[offsets_[i]]));
      return 0;
    }
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL: {
      if (!arg) return -EFAULT;
      // Only outputs can be set.
      if (!lines[offsets_[0]].output) return -EPERM;
      auto* data = static_cast<const gpiohandle_data*>(arg);
      LevelChanges changed;
      for (size_t i = 0; i < offsets_.size(); ++i) {
        LineRecord& line = lines[offsets_[i]];
        const uint8_t level =
            static_cast<uint8_t>((data->values[i] ? 1 : 0) ^ (line.active_low ? 1 : 0));
        if (line.watched && level != line.driven_level) changed.emplace_back(offsets_[i], level);
        line.driven_level = level;
      }
      ChipRecord* chip = sim.world().chip_by_id(slot_, chip_id_);
      for (uint32_t off : offsets_) drive_wires(sim.world(), *chip, off);
      return tell_models(sim, *chip, std::move(changed));
    }
    case GPIOHANDLE_SET_CONFIG_IOCTL: {
      if (!arg) return -EFAULT;
      auto* config = static_cast<const gpiohandle_config*>(arg);
      if (!valid_request_flags(config->flags)) return -EINVAL;
      ChipRecord& chip = *sim.world().chip_by_id(slot_, chip_id_);
      LevelChanges changed;
      for (size_t i = 0; i < offsets_.size(); ++i) {
        LineRecord& line = lines[offsets_[i]];
        const uint8_t before = line.output ? line.driven_level : kDrivesNothing;
        // A reconfiguration sets ACTIVE_LOW as asked, set or cleared, on every kernel.
        configure_line(sim.world(), chip, offsets_[i], config->flags,
                       config->flags & GPIOHANDLE_REQUEST_ACTIVE_LOW, config->default_values[i]);
        if (line.watched && line.output && line.driven_level != before)
          changed.emplace_back(offsets_[i], line.driven_level);
        line_changed(sim.world(), chip, offsets_[i], GPIO_V2_LINE_CHANGED_CONFIG);
      }
      return tell_models(sim, chip, std::move(changed), offsets_);
    }
    default: return -EINVAL;
  }
}

bool GpioLineEventFile::poll(RequestId, uint32_t, long long, short& revents, long& result, DeviceHost& sim) {
  if (sim.world().chip_by_id(slot_, chip_id_)) return false;
  revents = POLLHUP | POLLERR;
  result = 1;
  return true;
}

}  // namespace devsim

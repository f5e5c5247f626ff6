#include "gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "gpio_events.hpp"
#include "gpio_line_handle.hpp"
#include "gpio_line_request.hpp"
#include "gpio_lines.hpp"
#include "real_calls.hpp"
#include "device_host.hpp"

namespace devsim {

GpioChipFile::GpioChipFile(uint32_t slot, uint64_t id, uint64_t file_id)
    : slot_(slot), id_(id), file_id_(file_id), owner_pid_(static_cast<uint32_t>(getpid())) {}

std::string GpioChipFile::fifo(DeviceHost& sim) const {
  // Named by the file, so that a forked child holding a copy of the
  // descriptor finds the same FIFO when it comes to need one.
  return sim.events_dir() + "/" + std::to_string(file_id_);
}

long GpioChipFile::wakeable(DeviceHost& sim) {
  if (on_fifo_) return 0;
  const std::string dir = sim.events_dir();
  if (dir.empty()) return -ENOMEM;
  if (long r = sim.stand_on_fifo(*this, fifo(sim)); r < 0) return r;
  on_fifo_ = true;
  return 0;
}

long GpioChipFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  ChipRecord* chip = sim.world().chip_by_id(slot_, id_);
  // The chip was replaced or reset under the open file, as when its
  // driver is unbound: the kernel answers ENODEV from then on.
  if (!chip) return -ENODEV;
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      if (!arg) return -EFAULT;
      auto* info = static_cast<gpiochip_info*>(arg);
      copy_name(info->name, chip->name, sizeof chip->name);
      copy_name(info->label, chip->label, sizeof chip->label);
      info->lines = chip->line_count;
      return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: return line_info_v1(*chip, arg, false, sim);
    case GPIO_GET_LINEINFO_WATCH_IOCTL: return line_info_v1(*chip, arg, true, sim);
    case GPIO_GET_LINEHANDLE_IOCTL: return request_line_handle(*chip, slot_, arg, sim);
    case GPIO_GET_LINEEVENT_IOCTL: return request_line_events(*chip, slot_, arg, sim);
    case GPIO_V2_GET_LINEINFO_IOCTL: return line_info_v2(*chip, arg, false, sim);
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: return line_info_v2(*chip, arg, true, sim);
    case GPIO_GET_LINEINFO_UNWATCH_IOCTL: return unwatch(*chip, arg, sim);
    case GPIO_V2_GET_LINE_IOCTL: return request_lines_v2(*chip, slot_, arg, sim);
    default:
      // The chip device answers requests it does not know with EINVAL.
      return -EINVAL;
  }
}

long GpioChipFile::watch(ChipRecord& chip, uint32_t offset, uint32_t kind, DeviceHost& sim) {
  EventQueues queues(sim.world());
  EventQueueRecord* q = queues.find(file_id_);
  if (!q) {
    // No descriptor that could wake a reader: the watch cannot be kept.
    if (wakeable(sim) < 0) return -ENOMEM;
    q = queues.create(file_id_, kind, sizeof(gpio_v2_line_info_changed), kLineInfoQueueSize,
                      fifo(sim));
    if (!q) return -ENOMEM;
    q->chip_slot = slot_;
    q->chip_id = chip.id;
  }
  // The first watch fixes the descriptor's ABI: what its reads return.
  // Watching with the other one is refused.
  if (q->kind != kind) return -EPERM;
  uint8_t& bits = q->watched[offset / 8];
  const uint8_t bit = static_cast<uint8_t>(1u << (offset % 8));
  // A line is watched once per descriptor.
  if (bits & bit) return -EBUSY;
  bits |= bit;
  return 0;
}

long GpioChipFile::line_info_v1(ChipRecord& chip, void* arg, bool watch, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  auto* info = static_cast<gpioline_info*>(arg);
  const uint32_t offset = info->line_offset;
  if (offset >= chip.line_count) return -EINVAL;
  // A holder that died before the watch began was released before it, too.
  (void)line_held(sim.world(), chip, offset);
  if (watch)
    if (long r = this->watch(chip, offset, kLineInfoChangesV1, sim)) return r;
  gpio_v2_line_info v2;
  devsim::line_info_v2(sim.world(), chip, offset, v2);
  line_info_v1_of(v2, *info);
  return 0;
}

long GpioChipFile::line_info_v2(ChipRecord& chip, void* arg, bool watch, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  auto* info = static_cast<gpio_v2_line_info*>(arg);
  if (!all_zero(info->padding)) return -EINVAL;
  const uint32_t offset = info->offset;
  if (offset >= chip.line_count) return -EINVAL;
  (void)line_held(sim.world(), chip, offset);  // as above
  if (watch)
    if (long r = this->watch(chip, offset, kLineInfoChanges, sim)) return r;
  devsim::line_info_v2(sim.world(), chip, offset, *info);
  return 0;
}

long GpioChipFile::unwatch(ChipRecord& chip, void* arg, DeviceHost& sim) {
  if (!arg) return -EFAULT;
  const uint32_t offset = *static_cast<const uint32_t*>(arg);
  if (offset >= chip.line_count) return -EINVAL;
  EventQueueRecord* q = EventQueues(sim.world()).find(file_id_);
  const uint8_t bit = static_cast<uint8_t>(1u << (offset % 8));
  if (!q || !(q->watched[offset / 8] & bit)) return -EBUSY;
  q->watched[offset / 8] &= static_cast<uint8_t>(~bit);
  return 0;
}

long GpioChipFile::read(void* buf, size_t count, int fd, DeviceHost& sim) {
  for (;;) {
    if (!sim.world().chip_by_id(slot_, id_)) return -ENODEV;
    EventQueueRecord* q = EventQueues(sim.world()).find(file_id_);
    if (q && !queue_empty(*q)) {
      // A v1 watcher reads the changes as v1 structures. The size is
      // checked only once there is something to read.
      const bool v1 = q->kind == kLineInfoChangesV1;
      const size_t size = v1 ? sizeof(gpioline_info_changed) : sizeof(gpio_v2_line_info_changed);
      if (count < size) return -EINVAL;
      size_t n = 0;
      if (!v1) {
        n = queue_pop(*q, buf, count / size);
      } else {
        auto* out = static_cast<gpioline_info_changed*>(buf);
        gpio_v2_line_info_changed change;
        for (; n < count / size && queue_pop(*q, &change, 1) == 1; ++n) {
          gpioline_info_changed c;
          std::memset(&c, 0, sizeof c);
          line_info_v1_of(change.info, c.info);
          c.timestamp = change.timestamp_ns;
          c.event_type = change.event_type;
          std::memcpy(&out[n], &c, sizeof c);
        }
      }
      if (queue_empty(*q)) drain_event_fifo(fd);
      return static_cast<long>(n * size);
    }
    // Nothing queued: a blocking read waits on the FIFO, which a change wakes.
    const int status = real::fcntl(fd, F_GETFL, nullptr);
    if (status >= 0 && !(status & O_NONBLOCK)) (void)wakeable(sim);
    if (long r = sim.wait_for_events(fd); r < 0) return r;
  }
}

void GpioChipFile::release(DeviceHost& sim) {
  if (owner_pid_ != static_cast<uint32_t>(getpid())) return;
  EventQueues queues(sim.world());
  // The FIFO exists when this process made it, or when a watch (any
  // process's copy) queued through it.
  const bool fifo_made = on_fifo_ || queues.find(file_id_);
  queues.remove(file_id_);
  if (fifo_made) unlink(fifo(sim).c_str());
}

bool GpioChipFile::poll(RequestId, uint32_t, long long, short& revents, long& result, DeviceHost& sim) {
  if (sim.world().chip_by_id(slot_, id_)) return false;
  revents = POLLHUP | POLLERR;
  result = 1;
  return true;
}

}  // namespace devsim

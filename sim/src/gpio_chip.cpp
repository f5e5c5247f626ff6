/*
 * Answers the ioctls and reads of an open chip device from the chip's record, which is looked up
 * in the shared world again on each call. The first watch of a line creates this file's event
 * queue, and a bitmap in the queue says which lines are watched. A read takes queued changes out,
 * or waits until there are some. Release removes the queue and the FIFO that wakes the readers.
 */
#include "gpio_chip.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <unistd.h>

#include <cstring>

#include "gpio_events.hpp"
#include "gpio_line_handle.hpp"
#include "gpio_line_request.hpp"
#include "gpio_lines.hpp"
#include "simulator.hpp"

namespace devsim {

GpioChipFile::GpioChipFile(uint32_t slot, uint64_t id, uint64_t file_id, std::string fifo)
    : slot_(slot),
      id_(id),
      file_id_(file_id),
      fifo_(std::move(fifo)),
      owner_pid_(static_cast<uint32_t>(getpid())) {}

long GpioChipFile::ioctl(unsigned long request, void* arg, Simulator& sim) {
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
    case GPIO_GET_LINEINFO_IOCTL: {
      if (!arg) return -EFAULT;
      auto* info = static_cast<gpioline_info*>(arg);
      if (info->line_offset >= chip->line_count) return -EINVAL;
      LineRecord& line = sim.world().lines(*chip)[info->line_offset];
      // The flags come before the consumer: working them out frees a line whose holder process has
      // gone, which also clears the consumer copied below.
      info->flags = line_info_flags_v1(line);
      copy_name(info->name, line.name, sizeof line.name);
      copy_name(info->consumer, line.consumer, sizeof line.consumer);
      return 0;
    }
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

long GpioChipFile::line_info_v2(ChipRecord& chip, void* arg, bool watch, Simulator& sim) {
  if (!arg) return -EFAULT;
  auto* info = static_cast<gpio_v2_line_info*>(arg);
  if (!all_zero(info->padding)) return -EINVAL;
  // Kept in a local because filling in the answer zeroes the whole struct, the offset included.
  const uint32_t offset = info->offset;
  if (offset >= chip.line_count) return -EINVAL;
  if (watch) {
    EventQueues queues(sim.world());
    EventQueueRecord* q = queues.find(file_id_);
    if (!q) {
      if (fifo_.empty()) return -ENOMEM;  // no descriptor that could wake a reader
      q = queues.create(file_id_, kLineInfoChanges, sizeof(gpio_v2_line_info_changed),
                        kLineInfoQueueSize, fifo_);
      if (!q) return -ENOMEM;
      q->chip_slot = slot_;
      q->chip_id = chip.id;
    }
    // One bit per line: offset 10 is bit 2 of byte 1, mask 0x04.
    uint8_t& bits = q->watched[offset / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (offset % 8));
    // A line is watched once per descriptor.
    if (bits & bit) return -EBUSY;
    bits |= bit;
  }
  // The qualified name reaches the free function; the member of the same name would hide it.
  devsim::line_info_v2(sim.world().lines(chip)[offset], offset, *info);
  return 0;
}

long GpioChipFile::unwatch(ChipRecord& chip, void* arg, Simulator& sim) {
  if (!arg) return -EFAULT;
  const uint32_t offset = *static_cast<const uint32_t*>(arg);
  if (offset >= chip.line_count) return -EINVAL;
  EventQueueRecord* q = EventQueues(sim.world()).find(file_id_);
  const uint8_t bit = static_cast<uint8_t>(1u << (offset % 8));
  // A file that has never watched anything has no queue and gets the same EBUSY as for an
  // unwatched line.
  if (!q || !(q->watched[offset / 8] & bit)) return -EBUSY;
  q->watched[offset / 8] &= static_cast<uint8_t>(~bit);
  return 0;
}

long GpioChipFile::read(void* buf, size_t count, int fd, Simulator& sim) {
  constexpr size_t kSize = sizeof(gpio_v2_line_info_changed);
  for (;;) {
    // Looked up on each pass, since the chip can be replaced while the read waits.
    if (!sim.world().chip_by_id(slot_, id_)) return -ENODEV;
    EventQueueRecord* q = EventQueues(sim.world()).find(file_id_);
    if (q && !queue_empty(*q)) {
      // The size is checked only once there is something to read.
      if (count < kSize) return -EINVAL;
      // Only whole records are handed out: a buffer of two and a half records asks for two.
      size_t n = queue_pop(*q, buf, count / kSize);
      // The FIFO is drained only with the queue empty, so that the descriptor stays readable while
      // changes are left.
      if (queue_empty(*q)) drain_event_fifo(fd);
      return static_cast<long>(n * kSize);
    }
    // A wait that ends well only leads to another look at the queue; a negative result ends the
    // read.
    if (long r = sim.wait_for_events(fd); r < 0) return r;
  }
}

void GpioChipFile::release(Simulator& sim) {
  // A forked child's copy must not remove the queue and FIFO that the opening process still uses.
  if (owner_pid_ != static_cast<uint32_t>(getpid())) return;
  EventQueues(sim.world()).remove(file_id_);
  if (!fifo_.empty()) unlink(fifo_.c_str());
}

}  // namespace devsim

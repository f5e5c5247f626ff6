#include "gpio_events.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "gpio_lines.hpp"
#include "process_start.hpp"
#include "real_calls.hpp"

namespace devsim {

namespace {

uint64_t clock_ns(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool owner_alive(const EventQueueRecord& q) {
  return q.owner_pid == static_cast<uint32_t>(getpid()) ||
         process_start(q.owner_pid) == q.owner_start;
}

// Tells the queue's reader that there is something to read.
void wake(const EventQueueRecord& q) {
  // The reader holds the FIFO open for reading and writing, so this open
  // does not wait; without a reader (its process died) there is nobody to wake.
  int fd = real::open(q.fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return;
  const char byte = 1;
  (void)!real::write(fd, &byte, 1);
  real::close(fd);
}

}  // namespace

int open_event_fifo(const std::string& dir, uint64_t file_id, int flags, std::string& path) {
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -errno;
  path = dir + "/" + std::to_string(file_id);
  if (mkfifo(path.c_str(), 0600) < 0 && errno != EEXIST) return -errno;
  int fd = real::open(path.c_str(), O_RDWR | (flags & (O_NONBLOCK | O_CLOEXEC)), 0);
  if (fd < 0) {
    int err = errno;
    unlink(path.c_str());
    return -err;
  }
  return fd;
}

void drain_event_fifo(int fd) {
  char bytes[64];
  pollfd p{fd, POLLIN, 0};
  while (real::poll(&p, 1, 0) == 1 && (p.revents & POLLIN))
    if (real::read(fd, bytes, sizeof bytes) <= 0) break;
}

EventQueueRecord* EventQueues::find(uint64_t file_id) const {
  EventQueueRecord* queues = world_.event_queues();
  for (size_t i = 0; i < kMaxEventQueues; ++i)
    if (queues[i].file_id == file_id) return &queues[i];
  return nullptr;
}

EventQueueRecord* EventQueues::create(uint64_t file_id, uint32_t kind, uint32_t entry_size,
                                      uint32_t capacity, const std::string& fifo) const {
  EventQueueRecord* queues = world_.event_queues();
  for (size_t i = 0; i < kMaxEventQueues; ++i) {
    EventQueueRecord& q = queues[i];
    // A slot is free, or its owner has gone without closing (killed).
    if (q.file_id && owner_alive(q)) continue;
    q.file_id = file_id;
    q.owner_pid = static_cast<uint32_t>(getpid());
    q.owner_start = own_start();
    q.kind = kind;
    q.entry_size = entry_size;
    q.capacity = capacity;
    q.head = q.tail = 0;
    q.seqno = 0;
    q.num_lines = 0;
    q.chip_slot = 0;
    q.v1_edges = 0;
    q.chip_id = 0;
    put_text(q.fifo, fifo.c_str());
    std::memset(q.watched, 0, sizeof q.watched);
    return &q;
  }
  return nullptr;
}

void EventQueues::remove(uint64_t file_id) const {
  if (EventQueueRecord* q = find(file_id)) q->file_id = 0;
}

void queue_push(EventQueueRecord& q, const void* entry) {
  const bool was_empty = queue_empty(q);
  if (q.tail - q.head >= q.capacity) {
    // The kernel keeps a v2 request's newest edge events, and drops the v1
    // events and line-info changes that find no room.
    if (q.kind != kEdgeEvents) return;
    ++q.head;
  }
  std::memcpy(q.data + (q.tail % q.capacity) * q.entry_size, entry, q.entry_size);
  ++q.tail;
  if (was_empty) wake(q);
}

size_t queue_pop(EventQueueRecord& q, void* out, size_t max) {
  size_t n = 0;
  auto* dst = static_cast<uint8_t*>(out);
  for (; n < max && !queue_empty(q); ++n, ++q.head)
    std::memcpy(dst + n * q.entry_size, q.data + (q.head % q.capacity) * q.entry_size,
                q.entry_size);
  return n;
}

void input_changed(const WorldFile& world, ChipRecord& chip, uint32_t offset, int old_physical) {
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

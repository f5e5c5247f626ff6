#include "gpio_events.hpp"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process_start.hpp"
#include "real_calls.hpp"

namespace devsim {

namespace {

bool owner_alive(const EventQueueRecord& q) {
  return q.owner_pid == static_cast<uint32_t>(getpid()) ||
         process_alive(q.owner_pid, q.owner_start);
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

}  // namespace devsim

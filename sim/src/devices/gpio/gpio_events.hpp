// GPIO events as the kernel queues them for an open file: the edge events
// of a line request (v2) or of a line event handle (v1), and the line-info
// changes of a watching chip descriptor. The queues live in the shared
// world, so that an edge driven by one process (a test's drive_input)
// reaches the process that holds the request. The file's own descriptor
// stands on a FIFO of its own: whoever puts an event into an empty queue
// writes a byte into that FIFO, so poll, select and epoll of the
// descriptor wake as for the kernel's file.
#pragma once

#include <linux/gpio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "world_file.hpp"

namespace devsim {

// The kernel's largest event buffer of a request, and the size of a chip
// descriptor's line-info queue.
inline constexpr uint32_t kMaxEdgeEvents = GPIO_V2_LINES_MAX * 16;
inline constexpr uint32_t kLineInfoQueueSize = 32;
// A v1 line event handle's queue.
inline constexpr uint32_t kV1EventQueueSize = 16;

// Makes a FIFO for the file `file_id` in `dir` (creating the folder) and
// opens it for reading and writing, so that it never blocks its opener and
// never hangs up; `flags` may add O_NONBLOCK and O_CLOEXEC. Returns the
// descriptor or -errno, and the FIFO's path in `path`.
int open_event_fifo(const std::string& dir, uint64_t file_id, int flags, std::string& path);

// Takes out whatever wake-up bytes a FIFO holds, without blocking.
void drain_event_fifo(int fd);

class EventQueues {
 public:
  explicit EventQueues(const WorldFile& world) : world_(world) {}
  EventQueueRecord* find(uint64_t file_id) const;
  // A new empty queue of this process; null when every slot is taken.
  EventQueueRecord* create(uint64_t file_id, uint32_t kind, uint32_t entry_size, uint32_t capacity,
                           const std::string& fifo) const;
  void remove(uint64_t file_id) const;

 private:
  const WorldFile& world_;
};

inline bool queue_empty(const EventQueueRecord& q) { return q.head == q.tail; }
// Puts an entry in; a full queue drops its oldest entry (v2 edge events)
// or the new one (v1 edge events, line-info changes), as the kernel does.
void queue_push(EventQueueRecord& q, const void* entry);
// Takes up to `max` entries out into `out`; how many it took.
size_t queue_pop(EventQueueRecord& q, void* out, size_t max);

}  // namespace devsim

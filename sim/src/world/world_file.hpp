// The world file mapped into this process: creating it, attaching to it,
// taking its lock, and finding the devices in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "world_layout.hpp"

namespace devsim {

template <class T>
using Result = std::expected<T, std::string>;

class WorldFile {
 public:
  // `log_format` names the numbering of the log's records (the log's own
  // business, log/request_log.hpp): a world is only attached to by a
  // library that numbers them the same way.
  // A new world in the file at `path`, which must not exist yet, in a
  // private folder of this user (mode 0700): the run's folder, where the
  // folders its processes fill are made with the world.
  static Result<WorldFile> create(const char* path, uint64_t log_format);
  // The world another process created at `path`: refused unless the file
  // and its run's folder are this user's alone, and the file is laid out
  // as this library lays it out, whole.
  static Result<WorldFile> attach(const char* path, uint64_t log_format);
  // A world of this process and the children it forks, for a library
  // preloaded without a launcher.
  static Result<WorldFile> anonymous(uint64_t log_format);

  WorldFile(WorldFile&& other) noexcept;
  WorldFile& operator=(WorldFile&& other) noexcept;
  WorldFile(const WorldFile&) = delete;
  WorldFile& operator=(const WorldFile&) = delete;
  ~WorldFile();

  WorldHeader& header() const { return *reinterpret_cast<WorldHeader*>(base_); }
  WorldState& state() const {
    return *reinterpret_cast<WorldState*>(base_ + header().state_offset);
  }
  uint8_t* arena() const { return base_ + header().arena_offset; }
  uint8_t* log_area() const { return base_ + header().log_offset; }
  char* log_path(size_t slot) const {
    return reinterpret_cast<char*>(base_ + header().log_paths_offset) + slot * kPathCapacity;
  }
  // The run's private folder; empty for a world of one process.
  std::string run_folder() const;
  EventQueueRecord* event_queues() const {
    return reinterpret_cast<EventQueueRecord*>(base_ + header().events_offset);
  }

  // Takes `size` bytes of the arena, zero-filled; returns the offset or 0 when it is full.
  uint64_t allocate(uint64_t size) const;
  template <class T>
  T* at(uint64_t arena_offset) const {
    return reinterpret_cast<T*>(arena() + arena_offset);
  }

  // The configured state that reset() goes back to.
  bool seal() const;
  void restore() const;

  // Called with the lock held, after a change: whether open() must look.
  void refresh_active() const;
  bool active() const { return __atomic_load_n(&header().active, __ATOMIC_ACQUIRE) != 0; }
  uint64_t next_id() const { return ++header().next_id; }

  AdapterRecord* adapter(const char* path) const;
  ChipRecord* chip(const char* path) const;
  AdapterRecord* adapter_by_id(uint32_t slot, uint64_t id) const {
    if (slot >= kMaxAdapters) return nullptr;
    AdapterRecord& a = state().adapters[slot];
    return a.id == id ? &a : nullptr;
  }
  ChipRecord* chip_by_id(uint32_t slot, uint64_t id) const;
  LineRecord* lines(const ChipRecord& chip) const { return at<LineRecord>(chip.lines_offset); }
  bool traced(const char* path) const;
  SerialRecord* serial_line(const char* path) const;
  bool replayed(const char* path) const;
  // The serial peer whose device path is `path`, or null.
  const SerialPathRecord* serial_path(const char* path) const;
  // The board's device numbers of a replayed path; false when the
  // recording has none (or the path is not replayed).
  bool replayed_node(const char* path, uint32_t& major, uint32_t& minor) const;

 private:
  WorldFile(uint8_t* base, uint64_t size) : base_(base), size_(size) {}
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
};

// The world's lock, shared by the processes of the world whatever their word
// width, held for the life of the guard. A holder that died with it is
// noticed and its lock taken over.
class WorldLock {
 public:
  explicit WorldLock(const WorldFile& world)
      : word_(reinterpret_cast<uint32_t*>(world.header().lock)) {
    lock();
  }
  ~WorldLock() { unlock(); }
  WorldLock(const WorldLock&) = delete;
  WorldLock& operator=(const WorldLock&) = delete;
  // Around a call that may block (a read of a real file), the lock is let go.
  // A free lock is taken, and one nobody waits for let go, here in the
  // caller: every request takes it, and only a wait or a wake-up needs the
  // kernel.
  void lock() {
    if (held_) return;
    uint32_t seen = 0;
    if (!std::atomic_ref<uint32_t>(*word_).compare_exchange_strong(seen, own_tid(), std::memory_order_acquire))
      wait_for(seen);
    held_ = true;
  }
  void unlock() {
    if (!held_) return;
    held_ = false;
    if (std::atomic_ref<uint32_t>(*word_).exchange(0, std::memory_order_release) & kWaiters) wake_one();
  }

 private:
  // The lock word: the holding thread's id, with kWaiters set while others
  // sleep on it.
  static constexpr uint32_t kWaiters = 0x80000000u;
  // gettid() is a system call, as dear as the request the lock guards: each
  // thread keeps its id (t_tid), and the thread that forks forgets it in the
  // child; fetch_tid asks the kernel.
  static inline thread_local uint32_t t_tid = 0;
  static uint32_t fetch_tid();
  static uint32_t own_tid() {
    const uint32_t tid = t_tid;
    return tid ? tid : fetch_tid();
  }
  // Takes the lock that was seen held (`seen`), sleeping until it is free.
  void wait_for(uint32_t seen);
  void wake_one();

  uint32_t* word_;
  bool held_ = false;
};

// A word of the world that processes wait on (a serial line's changes):
// moved on, every sleeper woken; and a wait, unlocked, until it is no
// longer `seen` (0; -EINTR for a signal). Used with the world's lock let go.
void move_on_and_wake(uint32_t& word);
long wait_while_unchanged(uint32_t& word, uint32_t seen);

// Copies `text` into a fixed field, cut to fit with its terminating zero.
template <size_t N>
void put_text(char (&field)[N], const char* text) {
  size_t i = 0;
  for (; text && text[i] && i + 1 < N; ++i) field[i] = text[i];
  for (; i < N; ++i) field[i] = '\0';
}

template <size_t N>
bool same_text(const char (&field)[N], const char* text) {
  for (size_t i = 0; i < N; ++i) {
    if (field[i] != text[i]) return false;
    if (!text[i]) return true;
  }
  return false;
}

template <size_t N>
std::string text_of(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n]) ++n;
  return std::string(field, n);
}

inline std::string WorldFile::run_folder() const { return text_of(header().run_folder); }

}  // namespace devsim

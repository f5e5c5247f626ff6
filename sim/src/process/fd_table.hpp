// Which descriptors of this process the simulator cares about: simulated
// device files, and real files opened on a traced path.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "request_log.hpp"
#include "sim_file.hpp"

namespace devsim {

// A device path as the descriptors of one open file share it: a call holds
// it for as long as it runs, whatever other threads do meanwhile, without
// copying the text.
// With it, where the log's path table holds it.
struct OpenPath {
  explicit OpenPath(std::string path) : text(std::move(path)) {}
  std::string text;
  LogPathSlot log_slot;
};
using SharedPath = std::shared_ptr<const OpenPath>;
inline SharedPath shared_path(std::string path) {
  return std::make_shared<const OpenPath>(std::move(path));
}

struct OpenEntry {
  SharedPath path;                // the device path (a line handle carries its chip's)
  std::shared_ptr<SimFile> file;  // null for a traced real file
  bool old_world = false;         // opened in a world this process has left
};

class FdTable {
 public:
  // Lock-free first test for every interposed call: false means the
  // descriptor is certainly not ours and the call goes straight through.
  static bool maybe_tracked(int fd) {
    if (fd < 0) return false;
    if (fd < kFastSlots) return fast_[fd].load(std::memory_order_acquire) != 0;
    return high_count_.load(std::memory_order_acquire) != 0;
  }
  // Descriptors that are not simulated files but whose close and copies the
  // simulator must see (an epoll set with simulated members, a directory
  // being listed) pass the first test too. Each watch is undone once.
  static void watch(int fd);
  static void unwatch(int fd);

  OpenEntry* find(int fd);
  void put(int fd, OpenEntry entry);
  // Takes the entry out; the caller releases what its file holds.
  std::shared_ptr<SimFile> erase(int fd);
  const std::map<int, OpenEntry>& entries() const { return entries_; }

 private:
  std::map<int, OpenEntry> entries_;
  static constexpr int kFastSlots = 65536;
  static std::atomic<unsigned char> fast_[kFastSlots];
  static std::atomic<int> high_count_;  // tracked descriptors at or above kFastSlots
  static void mark(int fd, bool on);
};

}  // namespace devsim

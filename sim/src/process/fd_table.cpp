/*
 * Keeps the simulator's entry for each tracked descriptor and, beside the map, process-wide atomic
 * marks that let calls on other descriptors pass without a lock.
 */
#include "fd_table.hpp"

#include <atomic>

namespace devsim {

std::atomic<unsigned char> FdTable::fast_[kFastSlots];
std::atomic<int> FdTable::high_count_{0};

void FdTable::mark(int fd, bool on) {
  if (fd < 0) return;
  if (fd < kFastSlots)
    fast_[fd].store(on ? 1 : 0, std::memory_order_release);
  else
    high_count_.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}

void FdTable::watch(int fd) { mark(fd, true); }
void FdTable::unwatch(int fd) { mark(fd, false); }

OpenEntry* FdTable::find(int fd) {
  auto it = entries_.find(fd);
  return it == entries_.end() ? nullptr : &it->second;
}

void FdTable::put(int fd, OpenEntry entry) {
  auto [it, inserted] = entries_.insert_or_assign(fd, std::move(entry));
  (void)it;
  // A replaced entry is marked already; counting it again would leave high_count_ too high after
  // its one erase.
  if (inserted) mark(fd, true);
}

std::shared_ptr<SimFile> FdTable::erase(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return nullptr;
  auto file = std::move(it->second.file);
  entries_.erase(it);
  mark(fd, false);
  return file;
}

}  // namespace devsim

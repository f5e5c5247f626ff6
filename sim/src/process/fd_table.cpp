#include "fd_table.hpp"

#include <atomic>

namespace devsim {

namespace {
constexpr int kFastSlots = 65536;
std::atomic<unsigned char> g_fast[kFastSlots];
std::atomic<int> g_high_count{0};  // tracked descriptors at or above kFastSlots

void mark(int fd, bool on) {
  if (fd < 0) return;
  if (fd < kFastSlots)
    g_fast[fd].store(on ? 1 : 0, std::memory_order_release);
  else
    g_high_count.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
}
}  // namespace

bool FdTable::maybe_tracked(int fd) {
  if (fd < 0) return false;
  if (fd < kFastSlots) return g_fast[fd].load(std::memory_order_acquire) != 0;
  return g_high_count.load(std::memory_order_acquire) != 0;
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

#include "dir_listing.hpp"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "fd_table.hpp"

namespace devsim {

namespace {

struct Listing {
  std::vector<ListedName> names;  // the simulated entries of the directory
  std::set<std::string> seen;      // those of them that the real listing had
  size_t next = 0;                 // the next of `names` to give, once the real ones are done
  bool real_done = false;
  struct dirent entry;
  struct dirent64 entry64;
};

// Calls can come from other libraries' constructors, before this one's own
// globals are made: the maps are made on first use and never destroyed.
std::mutex g_mu;
std::atomic<size_t> g_stream_count{0};

std::map<DIR*, std::unique_ptr<Listing>>& streams() {
  static auto* m = new std::map<DIR*, std::unique_ptr<Listing>>();
  return *m;
}

std::map<int, std::unique_ptr<Listing>>& descriptors() {
  static auto* m = new std::map<int, std::unique_ptr<Listing>>();
  return *m;
}

Listing* stream(DIR* dir) {
  auto it = streams().find(dir);
  return it == streams().end() ? nullptr : it->second.get();
}

void note_seen(Listing& l, const char* name) {
  if (std::any_of(l.names.begin(), l.names.end(), [&](const ListedName& e) { return e.name == name; }))
    l.seen.insert(name);
}

// The next simulated entry that the real listing did not have, or null.
const ListedName* next_name(Listing& l) {
  while (l.next < l.names.size()) {
    const ListedName& entry = l.names[l.next++];
    if (!l.seen.count(entry.name)) return &entry;
  }
  return nullptr;
}

template <class Dirent>
void fill(Dirent& d, const ListedName& entry) {
  memset(&d, 0, sizeof d);
  d.d_ino = 1;
  d.d_reclen = sizeof d;
  d.d_type = entry.type;
  memcpy(d.d_name, entry.name.c_str(), std::min(entry.name.size(), sizeof d.d_name - 1));
}

template <class Dirent>
Dirent* next_entry(DIR* dir, Dirent* (*real)(DIR*), Dirent Listing::*storage) {
  std::unique_lock<std::mutex> lock(g_mu);
  Listing* l = stream(dir);
  if (!l) {
    lock.unlock();
    return real(dir);
  }
  if (!l->real_done) {
    lock.unlock();
    // The end of a listing leaves errno as it was; an error sets it.
    const int saved = errno;
    errno = 0;
    Dirent* d = real(dir);
    const int err = errno;
    lock.lock();
    if (d) {
      note_seen(*l, d->d_name);
      errno = saved;
      return d;
    }
    if (err) return nullptr;
    errno = saved;
    l->real_done = true;
  }
  const ListedName* name = next_name(*l);
  if (!name) return nullptr;
  fill(l->*storage, *name);
  return &(l->*storage);
}

// One record of the kernel's getdents64 layout (struct linux_dirent64, which
// glibc's struct dirent64 begins with): 8-byte aligned, the name NUL-ended.
size_t record_size(const std::string& name) {
  return (offsetof(struct dirent64, d_name) + name.size() + 1 + 7) & ~size_t{7};
}

}  // namespace

bool DirListings::any_streams() { return g_stream_count.load(std::memory_order_acquire) != 0; }

void DirListings::opened(DIR* dir, std::vector<ListedName> names) {
  if (names.empty()) return;
  auto l = std::make_unique<Listing>();
  l->names = std::move(names);
  std::lock_guard<std::mutex> lock(g_mu);
  // A stream that was closed behind this library's back left its address free.
  if (!streams().insert_or_assign(dir, std::move(l)).second) return;
  g_stream_count.fetch_add(1, std::memory_order_release);
}

struct dirent* DirListings::next(DIR* dir, struct dirent* (*real)(DIR*)) {
  return next_entry(dir, real, &Listing::entry);
}

struct dirent64* DirListings::next64(DIR* dir, struct dirent64* (*real)(DIR*)) {
  return next_entry(dir, real, &Listing::entry64);
}

void DirListings::rewound(DIR* dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (Listing* l = stream(dir)) {
    l->seen.clear();
    l->next = 0;
    l->real_done = false;
  }
}

void DirListings::closed(DIR* dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (streams().erase(dir)) g_stream_count.fetch_sub(1, std::memory_order_release);
}

ssize_t DirListings::getdents64(int fd, void* buf, size_t n,
                                std::vector<ListedName> (*names_of)(int fd),
                                ssize_t (*real)(int, void*, size_t)) {
  std::unique_lock<std::mutex> lock(g_mu);
  auto it = descriptors().find(fd);
  if (it == descriptors().end()) {
    lock.unlock();
    std::vector<ListedName> names = names_of(fd);
    if (names.empty()) return real(fd, buf, n);
    auto l = std::make_unique<Listing>();
    l->names = std::move(names);
    lock.lock();
    it = descriptors().insert_or_assign(fd, std::move(l)).first;
    // Its close must reach the simulator, which forgets the listing.
    FdTable::watch(fd);
  }
  Listing& l = *it->second;
  if (!l.real_done) {
    lock.unlock();
    ssize_t r = real(fd, buf, n);
    if (r != 0) {
      lock.lock();
      for (ssize_t at = 0; r > 0 && at < r;) {
        auto* d = reinterpret_cast<struct dirent64*>(static_cast<char*>(buf) + at);
        note_seen(l, d->d_name);
        at += d->d_reclen;
      }
      return r;
    }
    lock.lock();
    l.real_done = true;
  }
  size_t used = 0;
  while (l.next < l.names.size()) {
    const size_t keep = l.next;
    const ListedName* entry = next_name(l);
    if (!entry) break;
    const std::string* name = &entry->name;
    const size_t size = record_size(*name);
    if (used + size > n) {
      l.next = keep;  // for the next call
      if (used == 0) {
        errno = EINVAL;  // the kernel's answer for a buffer too small for one record
        return -1;
      }
      break;
    }
    auto* d = reinterpret_cast<struct dirent64*>(static_cast<char*>(buf) + used);
    memset(d, 0, size);
    d->d_ino = 1;
    d->d_off = 0;
    d->d_reclen = static_cast<unsigned short>(size);
    d->d_type = entry->type;
    memcpy(d->d_name, name->c_str(), name->size() + 1);
    used += size;
  }
  return static_cast<ssize_t>(used);
}

void DirListings::forget_fd(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (descriptors().erase(fd)) FdTable::unwatch(fd);
}

}  // namespace devsim

#include "world_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "process_start.hpp"
#include "real_calls.hpp"

namespace devsim {

namespace {

// The world's lock is one 32-bit futex word at the start of the header's lock
// slot (WorldLock). Not a pthread mutex: glibc lays pthread_mutex_t out
// differently on 32 and 64 bits (the kind and user count swap places), so a
// 32-bit and a 64-bit process of one world would each read the other's mutex
// as another kind and wait on another futex. A word and the kernel's futex
// calls mean the same on both.
static_assert(std::atomic_ref<uint32_t>::required_alignment <= alignof(WorldHeader));

// Without FUTEX_PRIVATE_FLAG: the sleepers are in other processes, and the
// kernel matches them by the page of the shared file.
long futex(uint32_t* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

std::string failed(const char* what, const char* path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

uint8_t* map_fd(int fd, uint64_t size) {
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// A fresh header: the sections one after the other, the lock free.
void init_header(uint8_t* base, uint64_t log_format) {
  auto& h = *reinterpret_cast<WorldHeader*>(base);
  std::memcpy(h.magic, kWorldMagic, sizeof h.magic);
  h.version = kWorldVersion;
  h.header_size = static_cast<uint32_t>(kHeaderSize);
  h.state_offset = kHeaderSize;
  h.arena_offset = kHeaderSize + kStateSize;
  h.log_paths_offset = h.arena_offset + kArenaSize;
  h.log_offset = h.log_paths_offset + kLogPathsSize;
  h.log_format = log_format;
  h.events_offset = h.log_offset + kLogSize;
  h.file_size = kWorldFileSize;
  std::memset(h.lock, 0, sizeof h.lock);
  // Offset 0 of the arena means "none": the first allocation starts further on.
  reinterpret_cast<WorldState*>(base + h.state_offset)->arena_used = 64;
}

}  // namespace

Result<WorldFile> WorldFile::create(const char* path, uint64_t log_format) {
  int fd = real::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("cannot create the world file", path, errno));
  // The file is sparse: only the pages a run touches take memory.
  if (ftruncate(fd, static_cast<off_t>(kWorldFileSize)) != 0) {
    int err = errno;
    real::close(fd);
    unlink(path);
    return std::unexpected(failed("cannot size the world file", path, err));
  }
  uint8_t* base = map_fd(fd, kWorldFileSize);
  int err = errno;
  real::close(fd);
  if (!base) {
    unlink(path);
    return std::unexpected(failed("cannot map the world file", path, err));
  }
  init_header(base, log_format);
  return WorldFile(base, kWorldFileSize);
}

Result<WorldFile> WorldFile::attach(const char* path, uint64_t log_format) {
  int fd = real::open(path, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(failed("cannot open the world file", path, errno));
  WorldHeader probe{};
  ssize_t n = pread(fd, &probe, sizeof probe, 0);
  if (n != static_cast<ssize_t>(sizeof probe) ||
      std::memcmp(probe.magic, kWorldMagic, sizeof probe.magic) != 0 ||
      probe.version != kWorldVersion || probe.file_size != kWorldFileSize ||
      probe.log_format != log_format) {
    real::close(fd);
    return std::unexpected(std::string(path) + " is not a world file of this simulator version");
  }
  uint8_t* base = map_fd(fd, kWorldFileSize);
  int err = errno;
  real::close(fd);
  if (!base) return std::unexpected(failed("cannot map the world file", path, err));
  return WorldFile(base, kWorldFileSize);
}

Result<WorldFile> WorldFile::anonymous(uint64_t log_format) {
  void* p = mmap(nullptr, static_cast<size_t>(kWorldFileSize), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED)
    return std::unexpected(std::string("cannot map a world: ") + std::strerror(errno));
  init_header(static_cast<uint8_t*>(p), log_format);
  return WorldFile(static_cast<uint8_t*>(p), kWorldFileSize);
}

WorldFile::WorldFile(WorldFile&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), size_(std::exchange(other.size_, 0)) {}

WorldFile& WorldFile::operator=(WorldFile&& other) noexcept {
  if (this != &other) {
    if (base_) munmap(base_, static_cast<size_t>(size_));
    base_ = std::exchange(other.base_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

WorldFile::~WorldFile() {
  if (base_) munmap(base_, static_cast<size_t>(size_));
}

uint64_t WorldFile::allocate(uint64_t size) const {
  WorldState& s = state();
  uint64_t offset = align_up(s.arena_used, 16);
  if (size > kArenaSize || offset + size > kArenaSize) return 0;
  s.arena_used = offset + size;
  std::memset(arena() + offset, 0, static_cast<size_t>(size));
  return offset;
}

// The snapshot is a copy of the state and of the arena as far as it is used,
// kept in the arena behind them.
bool WorldFile::seal() const {
  WorldHeader& h = header();
  const uint64_t used = state().arena_used;
  const uint64_t offset = align_up(used, 16);
  const uint64_t size = kStateSize + used;
  if (offset + size > kArenaSize) return false;
  std::memcpy(arena() + offset, &state(), sizeof(WorldState));
  std::memcpy(arena() + offset + kStateSize, arena(), static_cast<size_t>(used));
  h.snapshot_offset = offset;
  h.snapshot_arena_used = used;
  state().arena_used = offset + size;
  return true;
}

void WorldFile::restore() const {
  WorldHeader& h = header();
  h.clock_ns = 0;
  if (!h.snapshot_offset) {
    std::memset(&state(), 0, sizeof(WorldState));
    state().arena_used = 64;
  } else {
    const uint64_t offset = h.snapshot_offset;
    std::memcpy(&state(), arena() + offset, sizeof(WorldState));
    std::memcpy(arena(), arena() + offset + kStateSize, static_cast<size_t>(h.snapshot_arena_used));
    state().arena_used = offset + kStateSize + h.snapshot_arena_used;
  }
  refresh_active();
}

void WorldFile::refresh_active() const {
  const WorldState& s = state();
  bool any = s.traced_count || s.failure_count || s.poll_count || s.readback_count ||
             s.replayed_count;
  for (const auto& a : s.adapters) any = any || a.id;
  for (const auto& c : s.chips) any = any || c.id;
  __atomic_store_n(&header().active, any ? 1u : 0u, __ATOMIC_RELEASE);
}

AdapterRecord* WorldFile::adapter(const char* path) const {
  for (auto& a : state().adapters)
    if (a.id && same_text(a.path, path)) return &a;
  return nullptr;
}

ChipRecord* WorldFile::chip(const char* path) const {
  for (auto& c : state().chips)
    if (c.id && same_text(c.path, path)) return &c;
  return nullptr;
}

ChipRecord* WorldFile::chip_by_id(uint32_t slot, uint64_t id) const {
  if (slot >= kMaxChips) return nullptr;
  ChipRecord& c = state().chips[slot];
  return c.id == id ? &c : nullptr;
}

bool WorldFile::traced(const char* path) const {
  const WorldState& s = state();
  for (uint32_t i = 0; i < s.traced_count; ++i)
    if (same_text(s.traced[i], path)) return true;
  return false;
}

SerialRecord* WorldFile::serial_line(const char* path) const {
  for (auto& line : state().serial_lines)
    if (line.in_use && same_text(line.path, path)) return &line;
  return nullptr;
}

bool WorldFile::replayed_node(const char* path, uint32_t& major, uint32_t& minor) const {
  const WorldState& s = state();
  for (uint32_t i = 0; i < s.replayed_count; ++i) {
    if (!same_text(s.replayed[i], path) || !s.replayed_major[i]) continue;
    major = s.replayed_major[i];
    minor = s.replayed_minor[i];
    return true;
  }
  return false;
}

bool WorldFile::replayed(const char* path) const {
  const WorldState& s = state();
  for (uint32_t i = 0; i < s.replayed_count; ++i)
    if (same_text(s.replayed[i], path)) return true;
  return false;
}

uint32_t WorldLock::fetch_tid() {
  static const bool watched = pthread_atfork(nullptr, nullptr, [] { t_tid = 0; }) == 0;
  const auto tid = static_cast<uint32_t>(syscall(SYS_gettid));
  // Without the fork handler a child would keep its parent's id: ask every time.
  if (watched) t_tid = tid;
  return tid;
}

void WorldLock::wait_for(uint32_t seen) {
  std::atomic_ref<uint32_t> word(*word_);
  const uint32_t self = own_tid();
  // Taken after a wait, the lock keeps kWaiters: others may still sleep.
  for (;;) {
    if (seen == 0) {
      if (word.compare_exchange_strong(seen, self | kWaiters, std::memory_order_acquire)) return;
      continue;
    }
    if (!(seen & kWaiters) && !word.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed))
      continue;
    seen |= kWaiters;
    // A holder killed mid-request never lets go, and no kernel tells of its
    // death (the robust futex list is glibc's, and qemu-user has none):
    // a sleeper looks every 20 ms whether the holder still lives, and
    // takes the lock over from a dead one. The work under the lock is
    // short and leaves no half-done state that matters.
    const timespec a_while{0, 20'000'000};
    if (futex(word_, FUTEX_WAIT, seen, &a_while) != 0 && errno == ETIMEDOUT &&
        process_start(seen & ~kWaiters) == 0 &&
        word.compare_exchange_strong(seen, self | kWaiters, std::memory_order_acquire))
      return;
    seen = word.load(std::memory_order_relaxed);
  }
}

void WorldLock::wake_one() { futex(word_, FUTEX_WAKE, 1, nullptr); }

}  // namespace devsim

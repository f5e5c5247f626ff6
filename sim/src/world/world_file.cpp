#include "world_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "owned_fd.hpp"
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

std::string octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Why the folder open at `dir` is not a private folder of this user (owned
// by it, nobody else may enter or write it); nothing when it is.
std::optional<std::string> not_private(int dir) {
  struct stat st;
  if (real::fstat(dir, &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != geteuid())
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(geteuid()) + ")";
  if (st.st_mode & 077) return "other users may use it (mode " + octal(st.st_mode) + ", not 0700)";
  return std::nullopt;
}

// Why the world file open at `fd` could have been written by another user.
std::optional<std::string> not_own_file(int fd, struct stat& st) {
  if (real::fstat(fd, &st) != 0) return std::string("cannot look at it: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (st.st_uid != geteuid())
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(geteuid()) + "), who could have written it";
  if (st.st_mode & 022)
    return "other users may write it (mode " + octal(st.st_mode) + ")";
  return std::nullopt;
}

// The first field of a header that is not what this library lays out,
// named, with what it holds and what it should.
std::optional<std::string> bad_field(const WorldHeader& h, uint64_t log_format) {
  auto differs = [](const char* field, uint64_t has, uint64_t wanted) -> std::optional<std::string> {
    if (has == wanted) return std::nullopt;
    return std::string(field) + " is " + std::to_string(has) + ", not " + std::to_string(wanted);
  };
  if (std::memcmp(h.magic, kWorldMagic, sizeof h.magic) != 0)
    return std::string("magic: not a world file of this simulator");
  const std::pair<const char*, std::pair<uint64_t, uint64_t>> fields[] = {
      {"version", {h.version, kWorldVersion}},
      {"header_size", {h.header_size, kHeaderSize}},
      {"file_size", {h.file_size, kWorldFileSize}},
      {"state_offset", {h.state_offset, kHeaderSize}},
      {"arena_offset", {h.arena_offset, kHeaderSize + kStateSize}},
      {"log_paths_offset", {h.log_paths_offset, kHeaderSize + kStateSize + kArenaSize}},
      {"log_offset", {h.log_offset, kHeaderSize + kStateSize + kArenaSize + kLogPathsSize}},
      {"events_offset",
       {h.events_offset, kHeaderSize + kStateSize + kArenaSize + kLogPathsSize + kLogSize}},
      {"log_format", {h.log_format, log_format}},
  };
  for (const auto& [field, values] : fields)
    if (auto why = differs(field, values.first, values.second)) return why;
  if (!std::memchr(h.run_folder, 0, sizeof h.run_folder) || h.run_folder[0] != '/')
    return std::string("run_folder: not an absolute path");
  return std::nullopt;
}

std::string refused(const char* path, const std::string& why) {
  return std::string("refusing the world file ") + path + ": " + why;
}

}  // namespace

Result<WorldFile> WorldFile::create(const char* path, uint64_t log_format) {
  // Made in the run's private folder, relative to its descriptor: nothing
  // there can be a name another user planted, nor lead elsewhere.
  const std::string full(path);
  const size_t slash = full.rfind('/');
  if (full.empty() || full[0] != '/' || slash + 1 == full.size())
    return std::unexpected(std::string("cannot create the world file ") + path + ": give an absolute path");
  const std::string folder = slash ? full.substr(0, slash) : "/";
  const std::string name = full.substr(slash + 1);
  if (folder.size() >= kPathCapacity)
    return std::unexpected("cannot create the world file " + full + ": its folder's path is too long");
  OwnedFd dir(real::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!dir) return std::unexpected(failed("cannot open the world's folder", folder.c_str(), errno));
  if (auto why = not_private(dir.get()))
    return std::unexpected("cannot create the world file " + full + ": its folder " + folder +
                           " is not a private folder of this run: " + *why);
  int fd = real::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failed("cannot create the world file", path, errno));
  auto undo = [&](const char* what, int err) {
    real::close(fd);
    unlinkat(dir.get(), kSysfsFolder, AT_REMOVEDIR);
    unlinkat(dir.get(), kEventsFolder, AT_REMOVEDIR);
    unlinkat(dir.get(), name.c_str(), 0);
    return std::unexpected(failed(what, path, err));
  };
  // The file is sparse: only the pages a run touches take memory.
  if (ftruncate(fd, static_cast<off_t>(kWorldFileSize)) != 0) return undo("cannot size the world file", errno);
  // The folders the run's processes fill, made with the world.
  if (mkdirat(dir.get(), kSysfsFolder, 0700) != 0 || mkdirat(dir.get(), kEventsFolder, 0700) != 0)
    return undo("cannot make the run's folders beside the world file", errno);
  uint8_t* base = map_fd(fd, kWorldFileSize);
  if (!base) return undo("cannot map the world file", errno);
  real::close(fd);
  init_header(base, log_format);
  put_text(reinterpret_cast<WorldHeader*>(base)->run_folder, folder.c_str());
  return WorldFile(base, kWorldFileSize);
}

Result<WorldFile> WorldFile::attach(const char* path, uint64_t log_format) {
  // Checked whole before it is mapped: a file shorter than its header says,
  // or laid out otherwise, would fault the process at its first touch.
  OwnedFd fd(real::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(refused(path, "it is a symbolic link"));
    return std::unexpected(failed("cannot open the world file", path, errno));
  }
  struct stat st;
  if (auto why = not_own_file(fd.get(), st)) return std::unexpected(refused(path, *why));
  WorldHeader probe{};
  ssize_t n = pread(fd.get(), &probe, sizeof probe, 0);
  if (n != static_cast<ssize_t>(sizeof probe))
    return std::unexpected(refused(path, "it holds " + std::to_string(st.st_size) +
                                             " bytes, too few for a world's header"));
  if (auto why = bad_field(probe, log_format))
    return std::unexpected(refused(path, "it is not a world file of this simulator version: " + *why));
  if (static_cast<uint64_t>(st.st_size) < probe.file_size)
    return std::unexpected(refused(path, "it holds " + std::to_string(st.st_size) +
                                             " bytes, less than its file_size " +
                                             std::to_string(probe.file_size) + " (cut short?)"));
  OwnedFd folder(real::open(probe.run_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!folder)
    return std::unexpected(refused(path, std::string("cannot open its run folder ") + probe.run_folder +
                                             ": " + std::strerror(errno)));
  if (auto why = not_private(folder.get()))
    return std::unexpected(refused(path, std::string("its run folder ") + probe.run_folder +
                                             " is not private to this user: " + *why));
  uint8_t* base = map_fd(fd.get(), kWorldFileSize);
  if (!base) return std::unexpected(failed("cannot map the world file", path, errno));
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
             s.replayed_count || s.serial_path_count;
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

const SerialPathRecord* WorldFile::serial_path(const char* path) const {
  const WorldState& s = state();
  for (uint32_t i = 0; i < s.serial_path_count && i < kMaxSerialPaths; ++i)
    if (same_text(s.serial_paths[i].path, path)) return &s.serial_paths[i];
  return nullptr;
}

SerialRecord* WorldFile::serial_line(const char* path) const {
  for (auto& line : state().serial_lines)
    if (line.in_use && (same_text(line.path, path) || same_text(line.first_path, path))) return &line;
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
    // takes the lock over from one the kernel says is gone (a holder it
    // cannot look at keeps the lock). The work under the lock is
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

void move_on_and_wake(uint32_t& word) {
  std::atomic_ref<uint32_t>(word).fetch_add(1, std::memory_order_release);
  futex(&word, FUTEX_WAKE, INT32_MAX, nullptr);
}

long wait_while_unchanged(uint32_t& word, uint32_t seen) {
  if (futex(&word, FUTEX_WAIT, seen, nullptr) == 0 || errno == EAGAIN) return 0;
  return errno == EINTR ? -EINTR : 0;
}

}  // namespace devsim

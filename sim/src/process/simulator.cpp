#include "simulator.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "gpio/gpio_chip.hpp"
#include "gpio/gpio_events.hpp"
#include "i2c/i2c_dev_file.hpp"
#include "log_decode.hpp"
#include "real_calls.hpp"
#include "replay/replay_file.hpp"
#include "serial/serial_line.hpp"
#include "request_decode.hpp"

namespace devsim {

std::atomic<const uint32_t*> Simulator::active_word_{nullptr};

namespace {

constexpr RequestId kOpen = call_request(CallRequest::kOpen);
constexpr RequestId kClose = call_request(CallRequest::kClose);

[[noreturn]] void die(const std::string& message) {
  std::string line = "devsim: " + message + "\n";
  (void)!real::write(2, line.data(), line.size());
  _exit(2);
}

// The real descriptor that stands for a simulated device file, so that
// counting and leaking descriptors is real, and so that poll and epoll see
// what the kernel's file would answer. i2c-dev has no poll of its own: the
// kernel reports it always ready and epoll refuses it (EPERM), as /dev/null.
int backing_descriptor(int flags) {
  const int keep = O_ACCMODE | O_CLOEXEC | O_NONBLOCK | O_APPEND | O_NOCTTY;
  return real::open("/dev/null", flags & keep, 0);
}

// A GPIO chip is polled for line-info changes. It stands first on an
// unarmed timerfd, never ready, which epoll takes and which costs no more
// than opening /dev/null; the FIFO that can wake it (gpio_events.hpp) comes
// in its place when it first needs waking: a watch, a wait on it.
int chip_descriptor(int flags) {
  return timerfd_create(CLOCK_MONOTONIC, (flags & O_CLOEXEC ? TFD_CLOEXEC : 0) |
                                             (flags & O_NONBLOCK ? TFD_NONBLOCK : 0));
}

void atfork_prepare() { Simulator::get().lock_for_fork(); }
void atfork_release() { Simulator::get().unlock_after_fork(); }

std::string world_path() {
  const char* path = getenv("DEVSIM_WORLD");
  return path ? path : "";
}

WorldFile first_world() {
  const std::string path = world_path();
  Result<WorldFile> world = path.empty() ? WorldFile::anonymous(log_format_id())
                                          : WorldFile::attach(path.c_str(), log_format_id());
  if (!world) die(world.error());
  return std::move(*world);
}

}  // namespace

std::string absolute_path(int dirfd, const char* path) {
  std::string full;
  if (path[0] == '/') {
    full = path;
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return path;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      ssize_t n = real::readlink(link, base, sizeof base - 1);
      if (n < 0) return path;
      base[n] = '\0';
    }
    full = std::string(base) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::atomic<Simulator*> Simulator::instance_{nullptr};

Simulator& Simulator::make() {
  // Never destroyed: calls may come during exit.
  static Simulator* instance = new Simulator(first_world());
  instance_.store(instance, std::memory_order_release);
  return *instance;
}

Simulator::Simulator(WorldFile world) : DeviceHost(std::move(world)) {
  take_run_folder();
  active_word_.store(&world_.header().active, std::memory_order_release);
  pthread_atfork(atfork_prepare, atfork_release, atfork_release);
}

void Simulator::take_run_folder() {
  // Made with the world in the run's private folder (world_file.cpp).
  const std::string folder = world_.run_folder();
  sysfs_base_ = folder.empty() ? "" : folder + "/" + kSysfsFolder;
  events_dir_ = folder.empty() ? "" : folder + "/" + kEventsFolder;
}

void Simulator::switch_world(WorldFile world) {
  std::lock_guard<std::mutex> lock(mu_);
  // The old mapping stays: a thread may be reading its gate word right now.
  WorldFile old = std::exchange(world_, std::move(world));
  take_run_folder();
  static std::vector<WorldFile>* retired = new std::vector<WorldFile>();
  retired->push_back(std::move(old));
  active_word_.store(&world_.header().active, std::memory_order_release);
  // The descriptors of the old world are not the new world's.
  std::vector<int> stale;
  for (const auto& [fd, e] : fds_.entries())
    if (e.file) stale.push_back(fd);
  for (int fd : stale) fds_.put(fd, OpenEntry{fds_.find(fd)->path, nullptr, true});
}

void Simulator::forget_stale(int fd) {
  // The descriptor was closed behind the simulator's back (dup2, close_range)
  // and the kernel has handed its number out again.
  std::lock_guard<std::mutex> lock(mu_);
  forget_watched_locked(fd);
  WorldLock world_lock(world_);
  release_if_last(fds_.erase(fd));
}

void Simulator::release_if_last(std::shared_ptr<SimFile> file) {
  // Copies of a descriptor share one file, as the kernel's share one struct file.
  if (file && file.use_count() == 1) file->release(*this);
}

void Simulator::copied(int from, int to) {
  if (from == to) return;
  std::lock_guard<std::mutex> lock(mu_);
  forget_watched_locked(to);
  WorldLock world_lock(world_);
  release_if_last(fds_.erase(to));
  if (OpenEntry* e = fds_.find(from)) fds_.put(to, *e);
  // A copy of an epoll descriptor is the same epoll set.
  if (auto it = epolls_.find(from); it != epolls_.end()) {
    epolls_[to] = it->second;
    FdTable::watch(to);
  }
}

std::string Simulator::events_dir() {
  if (events_dir_.empty()) {
    // A world of this process alone, and of the children it forks.
    char dir[] = "/tmp/devsim-events-XXXXXX";
    if (mkdtemp(dir)) events_dir_ = dir;
  }
  return events_dir_;
}

long Simulator::wait_for_events(int fd) {
  int flags = real::fcntl(fd, F_GETFL, nullptr);
  if (flags >= 0 && (flags & O_NONBLOCK)) return -EAGAIN;
  WorldLock* mine = held_lock_;
  mine->unlock();
  mu_.unlock();
  // A wake-up byte may have been lost with a process killed at the wrong
  // moment: the queue is looked at again after a while in any case.
  pollfd p{fd, POLLIN, 0};
  int r = real::poll(&p, 1, 200);
  int err = errno;
  mu_.lock();
  mine->lock();
  held_lock_ = mine;
  if (r < 0) return -err;
  if (p.revents & POLLNVAL) return -EBADF;
  return 0;
}

long Simulator::wait_for_change(uint32_t& word, uint32_t seen) {
  WorldLock* mine = held_lock_;
  mine->unlock();
  mu_.unlock();
  const long r = wait_while_unchanged(word, seen);
  mu_.lock();
  mine->lock();
  held_lock_ = mine;
  return r;
}

long Simulator::stand_on_fifo(const SimFile& file, const std::string& fifo) {
  const std::string dir = fifo.substr(0, fifo.rfind('/'));
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return -errno;
  if (mkfifo(fifo.c_str(), 0600) < 0 && errno != EEXIST) return -errno;
  int fresh = real::open(fifo.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fresh < 0) return -errno;
  bool first = true;
  for (const auto& [fd, e] : fds_.entries()) {
    if (e.file.get() != &file) continue;
    // O_NONBLOCK belongs to the open file, which all the copies share.
    const int status = real::fcntl(fd, F_GETFL, nullptr);
    const int fd_flags = real::fcntl(fd, F_GETFD, nullptr);
    if (real::dup3(fresh, fd, fd_flags >= 0 && (fd_flags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0)
      continue;
    if (first && status >= 0 && (status & O_NONBLOCK))
      real::fcntl(fd, F_SETFL, reinterpret_cast<void*>(static_cast<intptr_t>(O_NONBLOCK)));
    first = false;
  }
  real::close(fresh);
  return 0;
}

void Simulator::register_descriptor(int fd, const std::string& path,
                                    std::shared_ptr<SimFile> file) {
  fds_.put(fd, OpenEntry{shared_path(path), std::move(file)});
}

int Simulator::open(int dirfd, const char* path, int flags, InlineFn<int(const char*)> real_open,
                    std::string full) {
  const std::string p = full.empty() ? full_path(dirfd, path) : std::move(full);
  std::unique_lock<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  WorldState& s = world_.state();
  AdapterRecord* adapter = world_.adapter(p.c_str());
  ChipRecord* chip = adapter ? nullptr : world_.chip(p.c_str());
  const bool replayed = !adapter && !chip && world_.replayed(p.c_str());
  // A serial peer's device path opens its pty, traced under the device path.
  const SerialPathRecord* serial = adapter || chip || replayed ? nullptr : world_.serial_path(p.c_str());
  const std::string target = serial ? text_of(serial->target) : std::string();
  FaultPlan faults(s);
  const bool simulated = adapter || chip || replayed;
  const bool watched =
      serial || world_.traced(p.c_str()) || faults.watches(p.c_str()) || world_.serial_line(p.c_str());
  if (!simulated && !watched) {
    world_lock.unlock();
    lock.unlock();
    int fd = real_open(path);
    if (fd < 0 && errno == ENOENT) {
      // A link to a simulated device dangles in the real file system.
      const std::string linked = flags & O_NOFOLLOW ? std::string() : linked_device(dirfd, path);
      if (!linked.empty()) return open(AT_FDCWD, linked.c_str(), flags, real_open);
      // A folder on the way to a simulated device opens as the empty one
      // that stands for it, whose listing shows what is in it.
      const std::string folder = made_up_folder(dirfd, path);
      if (!folder.empty()) return real_open(folder.c_str());
      errno = ENOENT;
    }
    if (fd >= 0 && FdTable::maybe_tracked(fd)) forget_stale(fd);
    return fd;
  }
  RequestLog log(world_);
  Fields f;
  f.unum("flags", static_cast<unsigned>(flags));
  if (int err = faults.take_failure(p.c_str(), kOpen)) {
    log.add(p, kOpen, -1, -err, f, true);
    errno = err;
    return -1;
  }
  long result;
  if (replayed) {
    // The recording says how the open went; a real descriptor stands for
    // the file it opened.
    const bool pollable = replayed_pollable(world_, p);
    world_lock.unlock();
    result = replay_open(world_, p, flags);
    if (result >= 0) {
      int fd = replay_descriptor(pollable, flags);
      result = fd < 0 ? -errno : fd;
      if (fd >= 0) {
        auto file = std::make_shared<ReplayFile>(p, false);
        file->set_access_mode(flags & O_ACCMODE);
        fds_.put(fd, OpenEntry{shared_path(p), std::move(file)});
      }
    }
    world_lock.lock();
  } else if (simulated) {
    if ((flags & O_CREAT) && (flags & O_EXCL)) {
      result = -EEXIST;
    } else if (flags & O_DIRECTORY) {
      result = -ENOTDIR;
    } else {
      // A real descriptor stands for the device file, so that counting
      // and leaking descriptors is real; the caller's flags apply to it.
      const uint64_t file_id = chip ? world_.next_id() : 0;
      int fd = chip ? chip_descriptor(flags) : backing_descriptor(flags);
      result = fd < 0 ? -errno : fd;
      if (fd >= 0) {
        forget_watched_locked(fd);  // a number closed behind the simulator's back
        std::shared_ptr<SimFile> file;
        if (adapter)
          file = std::make_shared<I2cAdapterFile>(static_cast<uint32_t>(adapter - s.adapters),
                                                  adapter->id);
        else
          file = std::make_shared<GpioChipFile>(static_cast<uint32_t>(chip - s.chips), chip->id,
                                                file_id);
        file->set_access_mode(flags & O_ACCMODE);
        fds_.put(fd, OpenEntry{shared_path(p), std::move(file)});
      }
    }
  } else if (const SerialRecord* pulled = world_.serial_line(serial ? target.c_str() : p.c_str());
             pulled && !pulled->plugged) {
    result = -ENOENT;  // the adapter is pulled out: its device file has gone
  } else {
    // The pty a peer's line began with opens the line where it is now (a
    // new pty once it was plugged back).
    const std::string now = pulled && !serial && !same_text(pulled->path, p.c_str()) ? text_of(pulled->path)
                                                                                      : std::string();
    world_lock.unlock();
    int fd = real_open(serial ? target.c_str() : now.empty() ? path : now.c_str());
    int err = errno;
    world_lock.lock();
    result = fd < 0 ? -err : fd;
    if (fd >= 0) {
      // A serial peer's line answers as a UART's tty; other traced files are real.
      std::shared_ptr<SimFile> file;
      if (SerialRecord* line = world_.serial_line(serial ? target.c_str() : p.c_str())) {
        file = std::make_shared<SerialLineFile>(static_cast<uint32_t>(line - s.serial_lines),
                                                line->generation);
        file->set_access_mode(flags & O_ACCMODE);
        line_opened(*line);
      }
      fds_.put(fd, OpenEntry{shared_path(p), std::move(file)});
    }
  }
  // The device numbers of what was opened, for a recording to carry (a
  // replay's stat answers with them where the device is not).
  if (result >= 0 && log.wants(p, kOpen)) {
    std::optional<DeviceNode> node = node_locked(p);
    struct stat st;
    if (!node && !replayed && real::fstat(static_cast<int>(result), &st) == 0 && S_ISCHR(st.st_mode))
      node = DeviceNode{major(st.st_rdev), minor(st.st_rdev)};
    if (node) {
      f.unum("major", node->major);
      f.unum("minor", node->minor);
    }
  }
  log.add(p, kOpen, -1, result, f, false);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

int Simulator::close(int fd) {
  std::unique_lock<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  if (!e) {
    forget_watched_locked(fd);
    lock.unlock();
    return real::close(fd);
  }
  WorldLock world_lock(world_);
  InView in_view(held_lock_, world_lock);
  const SharedPath held_path = e->path;  // e may go while the locks are let go
  const std::string& path = held_path->text;
  const bool old_world = e->old_world;
  int injected = old_world ? 0 : FaultPlan(world_.state()).take_failure(path.c_str(), kClose);
  // A file played from a recording answers each close as recorded.
  const long answered = old_world || injected || !e->file ? 0 : e->file->closing(*this);
  // The descriptor is gone after close(2) whatever it reports, so the
  // simulated file (a line handle: its lines) is released in any case.
  release_if_last(fds_.erase(fd));
  world_lock.unlock();
  int r = real::close(fd);
  int err = errno;
  world_lock.lock();
  long result = injected ? -injected : answered < 0 ? answered : (r < 0 ? -err : r);
  if (!old_world) RequestLog(world_).add(path, kClose, fd, result, Fields{}, injected != 0, &held_path->log_slot);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return 0;
}

long Simulator::call(int fd, Call& c) {
  std::unique_lock<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  if (!e || e->old_world) {
    // A descriptor of a world this process has left stands for a device
    // that is gone.
    bool gone = e && e->old_world;
    lock.unlock();
    if (gone) {
      errno = ENODEV;
      return -1;
    }
    return c.real();
  }
  WorldLock world_lock(world_);
  InView in_view(held_lock_, world_lock);
  FaultPlan faults(world_.state());
  RequestLog log(world_);
  const SharedPath held_path = e->path;  // e may go while the locks are let go
  const std::string& path = held_path->text;
  // Decoding a request costs more than simulating it: only for a log that keeps it.
  const bool logged = log.wants(path, c.request);
  Fields f;
  if (logged && c.decode_input) c.decode_input(f);
  if (c.writes_attributes) faults.note_attributes_written(path.c_str());
  if (int err = faults.take_failure(path.c_str(), c.request)) {
    if (logged) log.add_wanted(path, c.request, fd, -err, f, true, &held_path->log_slot);
    errno = err;
    return -1;
  }
  long r;
  int err = 0;
  std::shared_ptr<SimFile> file = e->file;
  std::shared_ptr<SimFile> real_io;  // a tty's bytes: its real descriptor's read or write
  if (file && file->real_io() && (c.request == call_request(CallRequest::kRead) ||
                                  c.request == call_request(CallRequest::kWrite)))
    real_io = std::exchange(file, nullptr);
  if (file) {
    r = c.simulated(*file);
    if (r < 0) err = static_cast<int>(-r);
    // Another thread closed the descriptor while this call waited for an
    // event: the file is released now, at the end of its last use, as the
    // kernel releases it.
    if (file.use_count() == 1) file->release(*this);
  } else {
    // A real call may block (a read, a drain): never with the locks held.
    world_lock.unlock();
    lock.unlock();
    r = c.real();
    err = r < 0 ? errno : 0;
    lock.lock();
    world_lock.lock();
    if (real_io) {
      const long done = real_io->real_io_done(c.request == call_request(CallRequest::kRead),
                                              r < 0 ? -err : r, *this);
      r = done < 0 ? -1 : done;
      err = done < 0 ? static_cast<int>(-done) : 0;
    }
    // A descriptor that a request on a traced file handed out (a GPIO line
    // handle) is traced too, under the same path.
    int handed = r >= 0 && c.handed_out ? c.handed_out() : -1;
    if (handed >= 0) {
      release_if_last(fds_.erase(handed));  // a number closed behind the simulator's back
      fds_.put(handed, OpenEntry{held_path, nullptr});
    }
  }
  if (r >= 0 && c.flip_readback) {
    FlagMasks flip;
    if (faults.take_readback(path.c_str(), flip)) c.flip_readback(flip);
  }
  long result = r < 0 ? -err : r;
  if (logged) {
    if (c.decode_output) c.decode_output(result, f);
    log.add_wanted(path, c.request, fd, result, f, false, &held_path->log_slot);
  }
  if (r < 0) {
    errno = err;
    return -1;
  }
  return r;
}

int Simulator::ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                     InlineFn<int()> real_ppoll, RequestId request) {
  std::unique_lock<std::mutex> lock(mu_);
  struct Watched {
    nfds_t index;
    SharedPath path;
    std::shared_ptr<SimFile> file;
    bool readable_only;
  };
  std::vector<Watched> watched;
  for (nfds_t i = 0; i < n; ++i) {
    OpenEntry* e = FdTable::maybe_tracked(fds[i].fd) ? fds_.find(fds[i].fd) : nullptr;
    if (e && !e->old_world)
      watched.push_back(Watched{i, e->path, e->file, e->file && e->file->readable_only()});
  }
  if (watched.empty()) {
    lock.unlock();
    return real_ppoll();
  }
  WorldLock world_lock(world_);
  InView in_view(held_lock_, world_lock);
  for (const auto& w : watched)
    if (w.file) w.file->before_wait(*this);
  FaultPlan faults(world_.state());
  RequestLog log(world_);
  auto log_all = [&](long result, bool injected) {
    for (const auto& w : watched) {
      Fields f;
      decode_wait(fds[w.index].events, result < 0 ? 0 : fds[w.index].revents, timeout, f);
      log.add(w.path->text, request, fds[w.index].fd, result, f, injected, &w.path->log_slot);
    }
  };
  for (const auto& w : watched) {
    if (int err = faults.take_failure(w.path->text.c_str(), request)) {
      log_all(-err, true);
      errno = err;
      return -1;
    }
  }
  std::vector<std::pair<nfds_t, short>> forced;
  for (const auto& w : watched) {
    short revents;
    if (faults.take_poll_events(w.path->text.c_str(), revents)) forced.emplace_back(w.index, revents);
  }
  if (!forced.empty()) {
    for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
    for (const auto& [i, revents] : forced) fds[i].revents = revents;
    int r = static_cast<int>(forced.size());
    log_all(r, true);
    return r;
  }
  const long long timeout_ns =
      timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
  bool answered = false;
  long failed = 0;
  std::vector<short> revents(watched.size(), 0);
  std::vector<bool> itself(n, false);  // answered by its file, from the recording
  for (size_t k = 0; k < watched.size(); ++k) {
    const Watched& w = watched[k];
    long res = 0;
    if (w.file && w.file->poll(request, static_cast<uint16_t>(fds[w.index].events), timeout_ns,
                               revents[k], res, *this)) {
      answered = true;
      itself[w.index] = true;
      if (res < 0 && !failed) failed = res;
    }
  }
  // The FIFO behind an event descriptor is always writable, the kernel's
  // file never: the question is not put to it.
  constexpr short kWritable = POLLOUT | POLLWRNORM | POLLWRBAND;
  if (answered) {
    // Files played from a recording say what is ready; the rest of the set
    // is polled for real: at once when a played file is ready, else for
    // the call's time (which a played poll that found nothing waited out).
    if (failed) {
      for (nfds_t i = 0; i < n; ++i) fds[i].revents = 0;
      log_all(failed, false);
      errno = static_cast<int>(-failed);
      return -1;
    }
    int ready = 0;
    for (size_t k = 0; k < watched.size(); ++k)
      if (itself[watched[k].index] && revents[k]) ++ready;
    std::vector<pollfd> rest;
    std::vector<nfds_t> rest_index;
    for (nfds_t i = 0; i < n; ++i) {
      if (itself[i]) continue;
      pollfd p = fds[i];
      if (const OpenEntry* e = FdTable::maybe_tracked(p.fd) ? fds_.find(p.fd) : nullptr;
          e && e->file && e->file->readable_only())
        p.events = static_cast<short>(p.events & ~kWritable);
      rest.push_back(p);
      rest_index.push_back(i);
    }
    world_lock.unlock();
    lock.unlock();
    int err = 0, r = 0;
    if (!rest.empty()) {
      timespec now{}, left{};
      left.tv_sec = static_cast<time_t>(timeout_ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(timeout_ns % 1000000000LL);
      r = real::ppoll(rest.data(), rest.size(), ready ? &now : timeout_ns < 0 ? nullptr : &left, nullptr);
      err = errno;
    } else if (ready == 0 && timeout_ns > 0) {
      // Nothing became ready: the call waited out its time, as the kernel's would.
      timespec left{};
      left.tv_sec = static_cast<time_t>(timeout_ns / 1000000000LL);
      left.tv_nsec = static_cast<long>(timeout_ns % 1000000000LL);
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
    lock.lock();
    world_lock.lock();
    if (r < 0) {
      log_all(-err, false);
      errno = err;
      return -1;
    }
    for (size_t k = 0; k < watched.size(); ++k)
      if (itself[watched[k].index]) fds[watched[k].index].revents = revents[k];
    for (size_t j = 0; j < rest.size(); ++j) {
      fds[rest_index[j]].revents = rest[j].revents;
      if (rest[j].revents) ++ready;
    }
    log_all(ready, false);
    return ready;
  }
  std::vector<std::pair<nfds_t, short>> asked;
  for (const auto& w : watched) {
    if (!w.readable_only || !(fds[w.index].events & kWritable)) continue;
    asked.emplace_back(w.index, fds[w.index].events);
    fds[w.index].events = static_cast<short>(fds[w.index].events & ~kWritable);
  }
  world_lock.unlock();
  lock.unlock();
  int r = real_ppoll();
  int err = errno;
  lock.lock();
  world_lock.lock();
  for (const auto& [i, events] : asked) fds[i].events = events;
  log_all(r < 0 ? -err : r, false);
  errno = err;
  return r;
}

void Simulator::reset() {
  with_world([&](const WorldFile& w) {
    // Descriptors opened before keep pointing at the devices they were
    // opened on; those answer ENODEV once the devices are gone. A serial
    // peer's pty is not the configuration's but the peer's: where it is,
    // and whether it is plugged, stay as they are.
    std::vector<SerialPlug> plugs = serial_plugs(w.state());
    w.restore();
    put_back(w.state(), plugs);
    RequestLog(w).clear();
  });
}

size_t Simulator::log_snapshot(const char* path, uint8_t* out, size_t cap) {
  return with_world([&](const WorldFile& w) { return RequestLog(w).snapshot(path, out, cap); });
}

void Simulator::clear_log() {
  with_world([&](const WorldFile& w) { RequestLog(w).clear(); });
}

std::string Simulator::open_descriptors_json() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out = "[";
  for (const auto& [fd, e] : fds_.entries()) {
    if (out.size() > 1) out += ',';
    out += "{\"fd\":" + std::to_string(fd) + ",\"path\":" + json_quote(e.path->text) +
           ",\"kind\":" + json_quote(e.file ? e.file->kind() : "traced") + "}";
  }
  return out + "]";
}

}  // namespace devsim

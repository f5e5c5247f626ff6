// epoll on simulated descriptors. Each simulated descriptor stands on a real
// one that the kernel registers as it would the device's own file: a GPIO
// chip, a v2 line request and a v1 line event handle on the FIFO of their
// event queue (ready when an event is queued; a chip without one on an
// unarmed timerfd, never ready), an i2c-dev adapter and a v1 line handle on
// /dev/null (refused with EPERM, as their kernel files have no poll). So the kernel keeps the interest list
// and answers EEXIST, ENOENT and EPERM itself; this side only remembers which
// members are simulated, to report their planned events.
//
// Why not make the standing descriptors ready instead (an eventfd written
// when an event is planned): a planned event is a one-shot for the next wait
// of any process of the world, planned from any of them, while a descriptor's
// readiness belongs to one process's file and stays until it is consumed;
// nor can an eventfd be made to report POLLPRI, POLLHUP or POLLERR alone. The
// waits are interposed, as poll and select are.
#include <errno.h>
#include <limits.h>
#include <sys/epoll.h>

#include <algorithm>
#include <vector>

#include "dir_listing.hpp"
#include "real_calls.hpp"
#include "request_decode.hpp"
#include "simulator.hpp"

namespace devsim {

void Simulator::forget_watched_locked(int fd) {
  if (epolls_.erase(fd)) FdTable::unwatch(fd);
  DirListings::forget_fd(fd);
}

void Simulator::epoll_changed(int epfd, int op, int fd, const struct epoll_event* event) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  auto it = epolls_.find(epfd);
  if (op == EPOLL_CTL_DEL || !e || e->old_world) {
    if (it == epolls_.end()) return;
    it->second->erase(fd);
    if (it->second->empty()) {
      // Copies of this epoll descriptor share the set: they go with it.
      std::vector<int> copies;
      for (const auto& [number, set] : epolls_)
        if (set == it->second) copies.push_back(number);
      for (int number : copies) forget_watched_locked(number);
    }
    return;
  }
  if (it == epolls_.end()) {
    it = epolls_.emplace(epfd, std::make_shared<EpollInterest>()).first;
    FdTable::watch(epfd);
  }
  EpollMember& m = (*it->second)[fd];
  m.path = e->path->text;
  m.file = e->file;
  m.events = event ? event->events : 0;
  m.data = event ? event->data : epoll_data_t{};
  m.disarmed = false;
}

int Simulator::epoll_wait(int epfd, struct epoll_event* events, int max,
                          const struct timespec* timeout, InlineFn<int()> real_wait,
                          RequestId request) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = epolls_.find(epfd);
  if (it == epolls_.end() || max <= 0) {
    lock.unlock();
    return real_wait();  // (the kernel's EINVAL for max <= 0)
  }
  // Members still open as the file they were registered as. A member closed
  // since is gone from the kernel's list too (this process held its only
  // descriptor); one whose number now names another file is not this one.
  EpollInterest& interest = *it->second;
  std::vector<std::pair<int, EpollMember*>> members;
  for (auto m = interest.begin(); m != interest.end();) {
    OpenEntry* e = fds_.find(m->first);
    const bool same = e && !e->old_world && e->path->text == m->second.path &&
                      e->file == m->second.file.lock();
    if (!same) {
      m = interest.erase(m);
      continue;
    }
    members.emplace_back(m->first, &m->second);
    ++m;
  }
  if (members.empty()) {
    lock.unlock();
    return real_wait();
  }
  WorldLock world_lock(world_);
  InView in_view(held_lock_, world_lock);
  FaultPlan faults(world_.state());
  RequestLog log(world_);
  auto log_all = [&](long result, bool injected) {
    for (const auto& [fd, m] : members) {
      if (!log.wants(m->path, request)) continue;
      uint32_t revents = 0;
      for (long i = 0; i < result; ++i)
        if (events[i].data.u64 == m->data.u64) revents = events[i].events;
      Fields f;
      decode_wait(m->events, revents, timeout, f);
      log.add_wanted(m->path, request, fd, result, f, injected);
    }
  };
  for (const auto& [fd, m] : members) {
    if (int err = faults.take_failure(m->path.c_str(), request)) {
      log_all(-err, true);
      errno = err;
      return -1;
    }
  }
  // Planned events are reported exactly as planned, as poll reports them,
  // as many as the caller has room for; the others wait for the next call.
  int count = 0;
  for (const auto& [fd, m] : members) {
    if (count == max) break;
    if (m->disarmed) continue;
    short revents;
    if (!faults.take_poll_events(m->path.c_str(), revents)) continue;
    events[count].events = static_cast<uint16_t>(revents);
    events[count].data = m->data;
    ++count;
    if (m->events & EPOLLONESHOT) m->disarmed = true;
  }
  if (count) {
    log_all(count, true);
    return count;
  }
  // Members played from a recording say what is ready (their standing
  // timerfds never are); the kernel's set is then waited on for the rest:
  // at once when a played member is ready, else for the call's time.
  const long long timeout_ns = timeout ? timeout->tv_sec * 1000000000LL + timeout->tv_nsec : -1;
  bool played = false;
  for (const auto& [fd, m] : members) {
    std::shared_ptr<SimFile> file = m->file.lock();
    short revents = 0;
    long res = 0;
    // (A disarmed member is asked too: the recording has its entry.)
    if (!file || !file->poll(request, m->events, timeout_ns, revents, res, *this)) continue;
    played = true;
    if (res < 0) {
      log_all(res, false);
      errno = static_cast<int>(-res);
      return -1;
    }
    if (!revents || m->disarmed || count == max) continue;
    events[count].events = static_cast<uint16_t>(revents);
    events[count].data = m->data;
    ++count;
    if (m->events & EPOLLONESHOT) m->disarmed = true;
  }
  world_lock.unlock();
  lock.unlock();
  int r;
  if (played) {
    // (milliseconds, rounded up, as the kernel rounds a wait)
    const long long wait_ms = timeout_ns < 0 ? -1 : (timeout_ns + 999999) / 1000000;
    const int ms = count ? 0 : static_cast<int>(std::min<long long>(wait_ms, INT_MAX));
    r = count == max ? 0 : real::epoll_wait(epfd, events + count, max - count, ms);
    if (r >= 0) r += count;
  } else {
    r = real_wait();
  }
  int err = errno;
  lock.lock();
  world_lock.lock();
  // (`members` point into a set that this process's lock kept from changing
  // only while it was held: look them up again.)
  it = epolls_.find(epfd);
  members.clear();
  if (it != epolls_.end())
    for (auto& [fd, m] : *it->second) members.emplace_back(fd, &m);
  log_all(r < 0 ? -err : r, false);
  errno = err;
  return r;
}

}  // namespace devsim

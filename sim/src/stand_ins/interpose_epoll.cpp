// epoll on simulated descriptors: the kernel keeps the interest list of the
// real descriptors that stand for them, the simulator reports their planned
// events (see simulator_epoll.cpp).
#include <signal.h>
#include <sys/epoll.h>
#include <time.h>

#include "exported.hpp"
#include "real_calls.hpp"
#include "simulator.hpp"
#include "time64.hpp"

using devsim::FdTable;
using devsim::Simulator;


namespace {

// A new descriptor whose number may have been closed behind the simulator's
// back (close_range, a C library's own close) while it was followed.
int fresh(int fd) {
  if (fd >= 0 && FdTable::maybe_tracked(fd)) Simulator::get().forget_stale(fd);
  return fd;
}

// epoll_wait's timeout in milliseconds, as the kernel turns it into a time (negative: none).
const struct timespec* wait_timeout(int ms, struct timespec& ts) {
  if (ms < 0) return nullptr;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  return &ts;
}

}  // namespace

DEVSIM_EXPORT int epoll_create(int size) { return fresh(devsim::real::epoll_create(size)); }
DEVSIM_EXPORT int epoll_create1(int flags) { return fresh(devsim::real::epoll_create1(flags)); }

DEVSIM_EXPORT int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::epoll_ctl(epfd, op, fd, event);
  // The FIFO behind an event descriptor is always writable, the kernel's
  // file never: the set does not ask it.
  struct epoll_event asked{};
  struct epoll_event* real_event = event;
  if (event && (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) && Simulator::get().readable_only_before_wait(fd)) {
    asked = *event;
    asked.events &= ~static_cast<uint32_t>(EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
    real_event = &asked;
  }
  int r = devsim::real::epoll_ctl(epfd, op, fd, real_event);
  if (r == 0) Simulator::get().epoll_changed(epfd, op, fd, event);
  return r;
}

DEVSIM_EXPORT int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
  if (!FdTable::maybe_tracked(epfd)) return devsim::real::epoll_wait(epfd, events, max, timeout);
  struct timespec ts;
  return Simulator::get().epoll_wait(
      epfd, events, max, wait_timeout(timeout, ts),
      [&] { return devsim::real::epoll_wait(epfd, events, max, timeout); }, devsim::call_request(devsim::CallRequest::kEpollWait));
}

DEVSIM_EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout,
                       const sigset_t* mask) {
  if (!FdTable::maybe_tracked(epfd))
    return devsim::real::epoll_pwait(epfd, events, max, timeout, mask);
  struct timespec ts;
  return Simulator::get().epoll_wait(
      epfd, events, max, wait_timeout(timeout, ts),
      [&] { return devsim::real::epoll_pwait(epfd, events, max, timeout, mask); }, devsim::call_request(devsim::CallRequest::kEpollPwait));
}

DEVSIM_EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int max,
                        const struct timespec* timeout, const sigset_t* mask) {
  if (!FdTable::maybe_tracked(epfd))
    return devsim::real::epoll_pwait2(epfd, events, max, timeout, mask);
  return Simulator::get().epoll_wait(
      epfd, events, max, timeout,
      [&] { return devsim::real::epoll_pwait2(epfd, events, max, timeout, mask); },
      devsim::call_request(devsim::CallRequest::kEpollPwait2));
}

#ifdef DEVSIM_TIME64_TWINS
DEVSIM_EXPORT int __epoll_pwait2_time64(int epfd, struct epoll_event* events, int max,
                                        const struct __kernel_timespec* timeout, const sigset_t* mask) {
  if (!FdTable::maybe_tracked(epfd))
    return devsim::real::epoll_pwait2_time64(epfd, events, max, timeout, mask);
  struct timespec keep;
  return Simulator::get().epoll_wait(
      epfd, events, max, devsim::narrowed(timeout, keep),
      [&] { return devsim::real::epoll_pwait2_time64(epfd, events, max, timeout, mask); },
      devsim::call_request(devsim::CallRequest::kEpollPwait2));
}
#endif

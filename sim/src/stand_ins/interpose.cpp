// The C library functions this library stands in for. A descriptor that is
// not the simulator's costs one lock-free table test and goes on to the real
// function; the rest is handed to the simulator.
//
// glibc's termios functions (tcgetattr, tcsetattr, tcdrain) make their
// system calls themselves, so an ioctl() stand-in alone would never see
// them; they are interposed on their own and logged under the request they
// issue (TCGETS, TCSETS/TCSETSW/TCSETSF, TCSBRK).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/select.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <vector>
#include <string>

#include "exported.hpp"
#include "real_calls.hpp"
#include "request_decode.hpp"
#include "request_names.hpp"
#include "simulator.hpp"
#include "termios_fields.hpp"
#include "time64.hpp"

using devsim::Call;
using devsim::call_request;
using devsim::CallRequest;
using devsim::RequestId;
using devsim::FdTable;
using devsim::Fields;
using devsim::FlagMasks;
using devsim::SimFile;
using devsim::Simulator;


namespace {

std::atomic<bool> g_loaded{false};

// The configuration is read on the first call that could need it, which may
// come from another library's constructor before this library's own.
inline void ensure_loaded() {
  if (!g_loaded.load(std::memory_order_acquire)) {
    Simulator::get();
    g_loaded.store(true, std::memory_order_release);
  }
}

__attribute__((constructor)) void load_at_start() { ensure_loaded(); }

bool creates(int flags) { return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE; }

template <class Real>
int open_common(int dirfd, const char* path, int flags, Real real, std::string full = {}) {
  ensure_loaded();
  if (!path || !Simulator::any_paths()) {
    int fd = real(path);
    if (fd >= 0 && FdTable::maybe_tracked(fd)) {
      // A stale entry for a number the kernel handed out again.
      return Simulator::get().open(dirfd, path ? path : "", flags, [fd](const char*) { return fd; });
    }
    return fd;
  }
  return Simulator::get().open(dirfd, path, flags, [&](const char* p) { return real(p); },
                               std::move(full));
}

// The simulated sysfs is a tree of real files: a path into it opens the
// file that stands for it. `keep` holds that file's path.
const char* sysfs_or(int dirfd, const char* path, std::string& keep) {
  if (!devsim::maybe_tree_path(path)) return path;
  keep = Simulator::get().sysfs_path(dirfd, path);
  return keep.empty() ? path : keep.c_str();
}

mode_t mode_arg(int flags, va_list ap) { return creates(flags) ? va_arg(ap, mode_t) : 0; }

devsim::TermiosWords words_of(const struct termios& t) {
  devsim::TermiosWords w;
  w.iflag = t.c_iflag;
  w.oflag = t.c_oflag;
  w.cflag = t.c_cflag;
  w.lflag = t.c_lflag;
  w.line = t.c_line;
  for (int i = 0; i < devsim::kKernelNccs; ++i) w.cc[i] = t.c_cc[i];
  return w;
}

// The C library's struct termios as its tcgetattr() fills it from the
// kernel's: the control characters it does not have are disabled, and the
// speeds are the Bxxx code of c_cflag.
void put_words(const devsim::TermiosWords& w, struct termios* t) {
  *t = termios{};
  t->c_iflag = w.iflag;
  t->c_oflag = w.oflag;
  t->c_cflag = w.cflag;
  t->c_lflag = w.lflag;
  t->c_line = w.line;
  for (int i = 0; i < NCCS; ++i) t->c_cc[i] = i < devsim::kKernelNccs ? w.cc[i] : _POSIX_VDISABLE;
  t->c_ispeed = t->c_ospeed = w.cflag & (CBAUD | CBAUDEX);
}

void flip(struct termios* t, const FlagMasks& m) {
  t->c_iflag ^= m.iflag;
  t->c_oflag ^= m.oflag;
  t->c_cflag ^= m.cflag;
  t->c_lflag ^= m.lflag;
}

// Requests that the VFS answers for every file before a driver sees them.
bool generic_file_ioctl(unsigned long request) {
  return request == FIONBIO || request == FIOCLEX || request == FIONCLEX || request == FIOASYNC;
}

long fcntl_common(int fd, int cmd, void* arg, int (*real_fn)(int, int, void*)) {
  if (!FdTable::maybe_tracked(fd)) return real_fn(fd, cmd, arg);
  Call c;
  c.request = devsim::fcntl_request(cmd);
  c.decode_input = [&](Fields& f) {
    switch (cmd) {
      case F_SETFL:
      case F_SETFD:
      case F_DUPFD:
      case F_DUPFD_CLOEXEC: f.num("arg", static_cast<int>(reinterpret_cast<intptr_t>(arg))); break;
      default: break;
    }
  };
  // The file status flags of a simulated file are those of its real descriptor.
  c.simulated = [&](SimFile& file) -> long {
    long r = real_fn(fd, cmd, arg);
    if (r >= 0 && cmd == F_GETFL) r = (r & ~O_ACCMODE) | file.access_mode();
    return r < 0 ? -errno : r;
  };
  c.real = [&]() -> long { return real_fn(fd, cmd, arg); };
  long r = Simulator::get().call(fd, c);
  if (r >= 0 && (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC))
    Simulator::get().copied(fd, static_cast<int>(r));
  return r;
}

// A path into the simulated sysfs opens the file that stands for it;
// `real(path)` is the C library's own open of the path so found.
template <class Real>
int open_path(int dirfd, const char* path, int flags, Real real) {
  std::string keep;
  // A name relative to a folder's descriptor is found by its full path (the
  // descriptor's link, read once, while the world has a simulated path);
  // the real open keeps the program's descriptor and name.
  if (dirfd != AT_FDCWD && path && *path && *path != '/' && Simulator::any_paths()) {
    std::string full = Simulator::get().full_path(dirfd, path);
    if (!full.starts_with('/')) return open_common(dirfd, path, flags, real);
    if (devsim::maybe_tree_path(full.c_str())) keep = Simulator::get().sysfs_path(AT_FDCWD, full.c_str());
    if (!keep.empty()) return open_common(AT_FDCWD, keep.c_str(), flags, real);
    return open_common(dirfd, path, flags, real, std::move(full));
  }
  path = sysfs_or(dirfd, path, keep);
  return open_common(dirfd, path, flags, real);
}

template <class Real>
ssize_t read_common(int fd, void* buf, size_t n, Real real) {
  Call c;
  c.request = call_request(CallRequest::kRead);
  c.decode_input = [&](Fields& f) { f.unum("count", n); };
  c.simulated = [&](SimFile& file) { return file.read(buf, n, fd, Simulator::get()); };
  c.real = real;
  c.decode_output = [&](long r, Fields& f) {
    if (r >= 0) f.bytes("buf", buf, static_cast<size_t>(r));
  };
  return Simulator::get().call(fd, c);
}

}  // namespace

// The mode that open takes after its flags when they create a file.
#define DEVSIM_MODE_ARG(flags)         \
  va_list ap;                          \
  va_start(ap, flags);                 \
  mode_t mode = mode_arg(flags, ap);   \
  va_end(ap)

DEVSIM_EXPORT int open(const char* path, int flags, ...) {
  DEVSIM_MODE_ARG(flags);
  return open_path(AT_FDCWD, path, flags,
                   [&](const char* p) { return devsim::real::open(p, flags, mode); });
}
DEVSIM_EXPORT int open64(const char* path, int flags, ...) {
  DEVSIM_MODE_ARG(flags);
  return open_path(AT_FDCWD, path, flags,
                   [&](const char* p) { return devsim::real::open64(p, flags, mode); });
}
DEVSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  DEVSIM_MODE_ARG(flags);
  return open_path(dirfd, path, flags,
                   [&](const char* p) { return devsim::real::openat(dirfd, p, flags, mode); });
}
DEVSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  DEVSIM_MODE_ARG(flags);
  return open_path(dirfd, path, flags,
                   [&](const char* p) { return devsim::real::openat64(dirfd, p, flags, mode); });
}

// The fortified entry points that a program built with _FORTIFY_SOURCE calls.
DEVSIM_EXPORT int __open_2(const char* path, int flags) {
  return open_path(AT_FDCWD, path, flags,
                   [&](const char* p) { return devsim::real::open_2(p, flags); });
}
DEVSIM_EXPORT int __open64_2(const char* path, int flags) {
  return open_path(AT_FDCWD, path, flags,
                   [&](const char* p) { return devsim::real::open64_2(p, flags); });
}
DEVSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  return open_path(dirfd, path, flags,
                   [&](const char* p) { return devsim::real::openat_2(dirfd, p, flags); });
}
DEVSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
  return open_path(dirfd, path, flags,
                   [&](const char* p) { return devsim::real::openat64_2(dirfd, p, flags); });
}

DEVSIM_EXPORT int close(int fd) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::close(fd);
  return Simulator::get().close(fd);
}

// A copy of a descriptor is the same open file: an ioctl on it reaches the
// same simulated device, and the lines of a line handle stay held until the
// last copy is closed.
DEVSIM_EXPORT int dup(int fd) {
  int r = devsim::real::dup(fd);
  if (r >= 0 && FdTable::maybe_tracked(fd)) Simulator::get().copied(fd, r);
  return r;
}

DEVSIM_EXPORT int dup2(int fd, int to) {
  bool either = FdTable::maybe_tracked(fd) || FdTable::maybe_tracked(to);
  int r = devsim::real::dup2(fd, to);
  if (r >= 0 && either) Simulator::get().copied(fd, r);
  return r;
}

DEVSIM_EXPORT int dup3(int fd, int to, int flags) {
  bool either = FdTable::maybe_tracked(fd) || FdTable::maybe_tracked(to);
  int r = devsim::real::dup3(fd, to, flags);
  if (r >= 0 && either) Simulator::get().copied(fd, r);
  return r;
}

namespace {

int ioctl_common(int fd, unsigned long request, void* arg, int (*real_fn)(int, unsigned long, void*)) {
  // The kernel takes the request as a 32-bit number; callers that pass it
  // through an int hand in a sign-extended one (libgpiod 2 does).
  request = static_cast<unsigned int>(request);
  if (!FdTable::maybe_tracked(fd)) return real_fn(fd, request, arg);
  Call c;
  c.request = devsim::ioctl_request(request);
  c.decode_input = [&](Fields& f) { devsim::decode_ioctl_input(request, arg, f); };
  c.simulated = [&](SimFile& file) -> long {
    if (generic_file_ioctl(request)) {
      int r = real_fn(fd, request, arg);
      return r < 0 ? -errno : r;
    }
    return file.ioctl_on(fd, request, arg, Simulator::get());
  };
  c.real = [&]() -> long { return real_fn(fd, request, arg); };
  c.decode_output = [&](long r, Fields& f) { devsim::decode_ioctl_output(request, arg, r, f); };
  c.handed_out = [&] { return devsim::handed_out_descriptor(request, arg); };
  c.writes_attributes = devsim::writes_termios(request);
  if (devsim::is_tcgets(request) && arg)
    c.flip_readback = [&](const FlagMasks& m) { devsim::flip_kernel_termios(arg, m); };
  return static_cast<int>(Simulator::get().call(fd, c));
}

}  // namespace

// The one argument after the named ones of ioctl() and fcntl(), as a pointer.
#define DEVSIM_VARIADIC_ARG(last) \
  va_list ap;                     \
  va_start(ap, last);             \
  void* arg = va_arg(ap, void*);  \
  va_end(ap)

DEVSIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
  DEVSIM_VARIADIC_ARG(request);
  return ioctl_common(fd, request, arg, devsim::real::ioctl);
}

#ifdef DEVSIM_TIME64_TWINS
// The requests of the simulated devices carry no time of the C library's,
// so a program built with 64-bit time asks them as any other does.
DEVSIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
  DEVSIM_VARIADIC_ARG(request);
  return ioctl_common(fd, request, arg, devsim::real::ioctl_time64);
}
#endif

DEVSIM_EXPORT int tcgetattr(int fd, struct termios* t) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::tcgetattr(fd, t);
  Call c;
  c.request = devsim::ioctl_request(TCGETS);
  c.simulated = [&](SimFile& file) {
    // A device that answers TCGETS fills in the kernel's structure, which
    // the C library's is made from.
    alignas(8) unsigned char kernel[devsim::kKernelTermiosSize] = {};
    long r = file.ioctl_on(fd, TCGETS, kernel, Simulator::get());
    if (r >= 0) put_words(devsim::words_of_kernel_termios(kernel), t);
    return r;
  };
  c.real = [&]() -> long { return devsim::real::tcgetattr(fd, t); };
  c.decode_output = [&](long r, Fields& f) {
    if (r >= 0) devsim::add_termios_fields(words_of(*t), f);
  };
  c.flip_readback = [&](const FlagMasks& m) { flip(t, m); };
  return static_cast<int>(Simulator::get().call(fd, c));
}

DEVSIM_EXPORT int tcsetattr(int fd, int action, const struct termios* t) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::tcsetattr(fd, action, t);
  const unsigned long request = devsim::tcsetattr_request(action);
  if (!request) {
    errno = EINVAL;  // as the C library answers an unknown optional_actions
    return -1;
  }
  Call c;
  c.request = devsim::ioctl_request(request);
  c.decode_input = [&](Fields& f) { devsim::add_termios_fields(words_of(*t), f); };
  c.simulated = [&](SimFile& file) {
    alignas(8) unsigned char kernel[devsim::kKernelTermiosSize] = {};
    devsim::put_kernel_termios(words_of(*t), kernel);
    return file.ioctl_on(fd, request, kernel, Simulator::get());
  };
  c.real = [&]() -> long { return devsim::real::tcsetattr(fd, action, t); };
  c.writes_attributes = true;
  return static_cast<int>(Simulator::get().call(fd, c));
}

DEVSIM_EXPORT int tcdrain(int fd) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::tcdrain(fd);
  Call c;
  c.request = devsim::ioctl_request(TCSBRK);  // tcdrain(3) is TCSBRK with a non-zero argument
  c.decode_input = [](Fields& f) { f.unum("arg", 1); };
  c.simulated = [&](SimFile& file) {
    return file.ioctl_on(fd, TCSBRK, reinterpret_cast<void*>(1), Simulator::get());
  };
  c.real = [&]() -> long { return devsim::real::tcdrain(fd); };
  return static_cast<int>(Simulator::get().call(fd, c));
}

// tcsendbreak(3) is TCSBRK with 0 (a break of 0.25 to 0.5 s) whatever the
// duration, as glibc sends it.
DEVSIM_EXPORT int tcsendbreak(int fd, int duration) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::tcsendbreak(fd, duration);
  Call c;
  c.request = devsim::ioctl_request(TCSBRK);
  c.decode_input = [](Fields& f) { f.unum("arg", 0); };
  c.simulated = [&](SimFile& file) { return file.ioctl_on(fd, TCSBRK, nullptr, Simulator::get()); };
  c.real = [&]() -> long { return devsim::real::tcsendbreak(fd, duration); };
  return static_cast<int>(Simulator::get().call(fd, c));
}

DEVSIM_EXPORT int fcntl(int fd, int cmd, ...) {
  DEVSIM_VARIADIC_ARG(cmd);
  return static_cast<int>(fcntl_common(fd, cmd, arg, devsim::real::fcntl));
}

DEVSIM_EXPORT int fcntl64(int fd, int cmd, ...) {
  DEVSIM_VARIADIC_ARG(cmd);
  return static_cast<int>(fcntl_common(fd, cmd, arg, devsim::real::fcntl64));
}

#ifdef DEVSIM_TIME64_TWINS
DEVSIM_EXPORT int __fcntl_time64(int fd, int cmd, ...) {
  DEVSIM_VARIADIC_ARG(cmd);
  return static_cast<int>(fcntl_common(fd, cmd, arg, devsim::real::fcntl_time64));
}
#endif

DEVSIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::read(fd, buf, n);
  return read_common(fd, buf, n, [&]() -> long { return devsim::real::read(fd, buf, n); });
}

DEVSIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::read_chk(fd, buf, n, buflen);
  return read_common(fd, buf, n,
                     [&]() -> long { return devsim::real::read_chk(fd, buf, n, buflen); });
}

DEVSIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  if (!FdTable::maybe_tracked(fd)) return devsim::real::write(fd, buf, n);
  Call c;
  c.request = call_request(CallRequest::kWrite);
  c.decode_input = [&](Fields& f) {
    f.unum("count", n);
    if (buf) f.bytes("buf", buf, n);
  };
  c.simulated = [&](SimFile& file) { return file.write(buf, n, Simulator::get()); };
  c.real = [&]() -> long { return devsim::real::write(fd, buf, n); };
  return Simulator::get().call(fd, c);
}

namespace {
bool any_tracked(const struct pollfd* fds, nfds_t n) {
  for (nfds_t i = 0; i < n; ++i)
    if (FdTable::maybe_tracked(fds[i].fd)) return true;
  return false;
}
}  // namespace

DEVSIM_EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                 const sigset_t* mask) {
  if (!any_tracked(fds, n)) return devsim::real::ppoll(fds, n, timeout, mask);
  return Simulator::get().ppoll(fds, n, timeout,
                                [&] { return devsim::real::ppoll(fds, n, timeout, mask); });
}

#ifdef DEVSIM_TIME64_TWINS
DEVSIM_EXPORT int __ppoll64(struct pollfd* fds, nfds_t n, const struct __kernel_timespec* timeout,
                            const sigset_t* mask) {
  if (!any_tracked(fds, n)) return devsim::real::ppoll64(fds, n, timeout, mask);
  struct timespec keep;
  return Simulator::get().ppoll(fds, n, devsim::narrowed(timeout, keep),
                                [&] { return devsim::real::ppoll64(fds, n, timeout, mask); });
}
#endif

DEVSIM_EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                       const sigset_t* mask, size_t fdslen) {
  if (!any_tracked(fds, n)) return devsim::real::ppoll_chk(fds, n, timeout, mask, fdslen);
  return Simulator::get().ppoll(
      fds, n, timeout, [&] { return devsim::real::ppoll_chk(fds, n, timeout, mask, fdslen); });
}

#ifdef DEVSIM_TIME64_TWINS
DEVSIM_EXPORT int __ppoll64_chk(struct pollfd* fds, nfds_t n, const struct __kernel_timespec* timeout,
                                const sigset_t* mask, size_t fdslen) {
  if (!any_tracked(fds, n)) return devsim::real::ppoll64_chk(fds, n, timeout, mask, fdslen);
  struct timespec keep;
  return Simulator::get().ppoll(fds, n, devsim::narrowed(timeout, keep),
                                [&] { return devsim::real::ppoll64_chk(fds, n, timeout, mask, fdslen); });
}
#endif

namespace {

// poll(2)'s timeout in milliseconds, as the kernel turns it into a time (negative: none).
struct timespec* poll_timeout(int ms, struct timespec& ts) {
  if (ms < 0) return nullptr;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  return &ts;
}

}  // namespace

DEVSIM_EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
  if (!any_tracked(fds, n)) return devsim::real::poll(fds, n, timeout);
  struct timespec ts;
  return Simulator::get().ppoll(fds, n, poll_timeout(timeout, ts),
                                [&] { return devsim::real::poll(fds, n, timeout); }, call_request(CallRequest::kPoll));
}

DEVSIM_EXPORT int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen) {
  if (!any_tracked(fds, n)) return devsim::real::poll_chk(fds, n, timeout, fdslen);
  struct timespec ts;
  return Simulator::get().ppoll(
      fds, n, poll_timeout(timeout, ts),
      [&] { return devsim::real::poll_chk(fds, n, timeout, fdslen); }, call_request(CallRequest::kPoll));
}

namespace {

// select(2) as the kernel does it: each descriptor of the sets is polled,
// and the sets are filled from the answer (POLLIN_SET, POLLOUT_SET and
// POLLEX_SET of fs/select.c).
constexpr short kReadyToRead = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr short kReadyToWrite = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
constexpr short kException = POLLPRI;

bool any_tracked(int nfds, fd_set* r, fd_set* w, fd_set* e) {
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd)
    if (((r && FD_ISSET(fd, r)) || (w && FD_ISSET(fd, w)) || (e && FD_ISSET(fd, e))) &&
        FdTable::maybe_tracked(fd))
      return true;
  return false;
}

int select_common(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
                  const sigset_t* mask, RequestId request) {
  std::vector<struct pollfd> polled;
  for (int fd = 0; fd < nfds && fd < FD_SETSIZE; ++fd) {
    short events = (r && FD_ISSET(fd, r) ? POLLIN : 0) | (w && FD_ISSET(fd, w) ? POLLOUT : 0) |
                   (e && FD_ISSET(fd, e) ? POLLPRI : 0);
    if (events) polled.push_back(pollfd{fd, events, 0});
  }
  int ready = Simulator::get().ppoll(
      polled.data(), polled.size(), timeout,
      [&] { return devsim::real::ppoll(polled.data(), polled.size(), timeout, mask); }, request);
  if (ready < 0) return ready;
  for (const pollfd& p : polled) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;  // select() refuses a closed descriptor where poll() reports it
      return -1;
    }
  }
  if (r) FD_ZERO(r);
  if (w) FD_ZERO(w);
  if (e) FD_ZERO(e);
  int count = 0;
  for (const pollfd& p : polled) {
    if (r && (p.events & POLLIN) && (p.revents & kReadyToRead)) FD_SET(p.fd, r), ++count;
    if (w && (p.events & POLLOUT) && (p.revents & kReadyToWrite)) FD_SET(p.fd, w), ++count;
    if (e && (p.events & POLLPRI) && (p.revents & kException)) FD_SET(p.fd, e), ++count;
  }
  return count;
}

}  // namespace

DEVSIM_EXPORT int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  if (!any_tracked(nfds, r, w, e)) return devsim::real::select(nfds, r, w, e, timeout);
  // (With a simulated descriptor among the sets, `timeout` is left as it
  // was, not set to the time that remained.)
  struct timespec ts, *t = nullptr;
  if (timeout) ts = {timeout->tv_sec, timeout->tv_usec * 1000L}, t = &ts;
  return select_common(nfds, r, w, e, t, nullptr, call_request(CallRequest::kSelect));
}

DEVSIM_EXPORT int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
                   const sigset_t* mask) {
  if (!any_tracked(nfds, r, w, e)) return devsim::real::pselect(nfds, r, w, e, timeout, mask);
  return select_common(nfds, r, w, e, timeout, mask, call_request(CallRequest::kPselect6));
}

#ifdef DEVSIM_TIME64_TWINS
DEVSIM_EXPORT int __select64(int nfds, fd_set* r, fd_set* w, fd_set* e, struct __kernel_sock_timeval* timeout) {
  if (!any_tracked(nfds, r, w, e)) return devsim::real::select64(nfds, r, w, e, timeout);
  struct timespec ts, *t = nullptr;
  if (timeout)
    ts = {devsim::narrow_seconds(timeout->tv_sec), static_cast<long>(timeout->tv_usec * 1000)}, t = &ts;
  return select_common(nfds, r, w, e, t, nullptr, call_request(CallRequest::kSelect));
}

DEVSIM_EXPORT int __pselect64(int nfds, fd_set* r, fd_set* w, fd_set* e,
                              const struct __kernel_timespec* timeout, const sigset_t* mask) {
  if (!any_tracked(nfds, r, w, e)) return devsim::real::pselect64(nfds, r, w, e, timeout, mask);
  struct timespec keep;
  return select_common(nfds, r, w, e, devsim::narrowed(timeout, keep), mask,
                       call_request(CallRequest::kPselect6));
}
#endif

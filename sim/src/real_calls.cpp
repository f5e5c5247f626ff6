#include "real_calls.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace devsim::real {

namespace {

// Resolves `name` once, lazily: interposed calls can arrive from other
// libraries' constructors before this library's own constructor has run.
template <class Fn>
Fn next(std::atomic<void*>& slot, const char* name) {
  void* p = slot.load(std::memory_order_acquire);
  if (!p) {
    p = dlsym(RTLD_NEXT, name);
    if (!p) {
      static const char msg[] = "devsim: a C library function is missing behind the simulator\n";
      syscall(SYS_write, 2, msg, sizeof msg - 1);
      _exit(127);
    }
    slot.store(p, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(p);
}

#define DEVSIM_NEXT(type, name)                   \
  static std::atomic<void*> slot_##name{nullptr}; \
  auto fn = next<type>(slot_##name, #name)

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  DEVSIM_NEXT(int (*)(const char*, int, ...), open);
  return fn(path, flags, mode);
}
int open64(const char* path, int flags, mode_t mode) {
  DEVSIM_NEXT(int (*)(const char*, int, ...), open64);
  return fn(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, mode_t mode) {
  DEVSIM_NEXT(int (*)(int, const char*, int, ...), openat);
  return fn(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, mode_t mode) {
  DEVSIM_NEXT(int (*)(int, const char*, int, ...), openat64);
  return fn(dirfd, path, flags, mode);
}
int open_2(const char* path, int flags) {
  DEVSIM_NEXT(int (*)(const char*, int), __open_2);
  return fn(path, flags);
}
int open64_2(const char* path, int flags) {
  DEVSIM_NEXT(int (*)(const char*, int), __open64_2);
  return fn(path, flags);
}
int openat_2(int dirfd, const char* path, int flags) {
  DEVSIM_NEXT(int (*)(int, const char*, int), __openat_2);
  return fn(dirfd, path, flags);
}
int openat64_2(int dirfd, const char* path, int flags) {
  DEVSIM_NEXT(int (*)(int, const char*, int), __openat64_2);
  return fn(dirfd, path, flags);
}
int close(int fd) {
  DEVSIM_NEXT(int (*)(int), close);
  return fn(fd);
}
int ioctl(int fd, unsigned long request, void* arg) {
  DEVSIM_NEXT(int (*)(int, unsigned long, ...), ioctl);
  return fn(fd, request, arg);
}
int tcgetattr(int fd, struct termios* t) {
  DEVSIM_NEXT(int (*)(int, struct termios*), tcgetattr);
  return fn(fd, t);
}
int tcsetattr(int fd, int action, const struct termios* t) {
  DEVSIM_NEXT(int (*)(int, int, const struct termios*), tcsetattr);
  return fn(fd, action, t);
}
int tcdrain(int fd) {
  DEVSIM_NEXT(int (*)(int), tcdrain);
  return fn(fd);
}
int fcntl(int fd, int cmd, void* arg) {
  DEVSIM_NEXT(int (*)(int, int, ...), fcntl);
  return fn(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, void* arg) {
  DEVSIM_NEXT(int (*)(int, int, ...), fcntl64);
  return fn(fd, cmd, arg);
}
ssize_t read(int fd, void* buf, size_t n) {
  DEVSIM_NEXT(ssize_t (*)(int, void*, size_t), read);
  return fn(fd, buf, n);
}
ssize_t read_chk(int fd, void* buf, size_t n, size_t buflen) {
  DEVSIM_NEXT(ssize_t (*)(int, void*, size_t, size_t), __read_chk);
  return fn(fd, buf, n, buflen);
}
ssize_t write(int fd, const void* buf, size_t n) {
  DEVSIM_NEXT(ssize_t (*)(int, const void*, size_t), write);
  return fn(fd, buf, n);
}
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
  DEVSIM_NEXT(int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*), ppoll);
  return fn(fds, n, timeout, mask);
}
int ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
              size_t fdslen) {
  DEVSIM_NEXT(int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t),
              __ppoll_chk);
  return fn(fds, n, timeout, mask, fdslen);
}

}  // namespace devsim::real

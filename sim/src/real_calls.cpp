#include "real_calls.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/stat.h>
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
int dup(int fd) {
  DEVSIM_NEXT(int (*)(int), dup);
  return fn(fd);
}
int dup2(int fd, int to) {
  DEVSIM_NEXT(int (*)(int, int), dup2);
  return fn(fd, to);
}
int dup3(int fd, int to, int flags) {
  DEVSIM_NEXT(int (*)(int, int, int), dup3);
  return fn(fd, to, flags);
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
int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
  DEVSIM_NEXT(int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*), select);
  return fn(nfds, r, w, e, timeout);
}
int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
            const sigset_t* mask) {
  DEVSIM_NEXT(int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*),
              pselect);
  return fn(nfds, r, w, e, timeout, mask);
}
int poll(struct pollfd* fds, nfds_t n, int timeout) {
  DEVSIM_NEXT(int (*)(struct pollfd*, nfds_t, int), poll);
  return fn(fds, n, timeout);
}
int poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen) {
  DEVSIM_NEXT(int (*)(struct pollfd*, nfds_t, int, size_t), __poll_chk);
  return fn(fds, n, timeout, fdslen);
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
int epoll_create(int size) {
  DEVSIM_NEXT(int (*)(int), epoll_create);
  return fn(size);
}
int epoll_create1(int flags) {
  DEVSIM_NEXT(int (*)(int), epoll_create1);
  return fn(flags);
}
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) {
  DEVSIM_NEXT(int (*)(int, int, int, struct epoll_event*), epoll_ctl);
  return fn(epfd, op, fd, event);
}
int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
  DEVSIM_NEXT(int (*)(int, struct epoll_event*, int, int), epoll_wait);
  return fn(epfd, events, max, timeout);
}
int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask) {
  DEVSIM_NEXT(int (*)(int, struct epoll_event*, int, int, const sigset_t*), epoll_pwait);
  return fn(epfd, events, max, timeout, mask);
}
// Only reached from a program that calls it, so from a C library that has it (2.35 on).
int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 const sigset_t* mask) {
  DEVSIM_NEXT(int (*)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*),
              epoll_pwait2);
  return fn(epfd, events, max, timeout, mask);
}

int stat(const char* path, struct stat* st) {
  DEVSIM_NEXT(int (*)(const char*, struct stat*), stat);
  return fn(path, st);
}
int lstat(const char* path, struct stat* st) {
  DEVSIM_NEXT(int (*)(const char*, struct stat*), lstat);
  return fn(path, st);
}
int fstat(int fd, struct stat* st) {
  DEVSIM_NEXT(int (*)(int, struct stat*), fstat);
  return fn(fd, st);
}
int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat*, int), fstatat);
  return fn(dirfd, path, st, flags);
}
int stat64(const char* path, struct stat64* st) {
  DEVSIM_NEXT(int (*)(const char*, struct stat64*), stat64);
  return fn(path, st);
}
int lstat64(const char* path, struct stat64* st) {
  DEVSIM_NEXT(int (*)(const char*, struct stat64*), lstat64);
  return fn(path, st);
}
int fstat64(int fd, struct stat64* st) {
  DEVSIM_NEXT(int (*)(int, struct stat64*), fstat64);
  return fn(fd, st);
}
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat64*, int), fstatat64);
  return fn(dirfd, path, st, flags);
}
int xstat(int ver, const char* path, struct stat* st) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat*), __xstat);
  return fn(ver, path, st);
}
int lxstat(int ver, const char* path, struct stat* st) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat*), __lxstat);
  return fn(ver, path, st);
}
int fxstat(int ver, int fd, struct stat* st) {
  DEVSIM_NEXT(int (*)(int, int, struct stat*), __fxstat);
  return fn(ver, fd, st);
}
int fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags) {
  DEVSIM_NEXT(int (*)(int, int, const char*, struct stat*, int), __fxstatat);
  return fn(ver, dirfd, path, st, flags);
}
int xstat64(int ver, const char* path, struct stat64* st) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat64*), __xstat64);
  return fn(ver, path, st);
}
int lxstat64(int ver, const char* path, struct stat64* st) {
  DEVSIM_NEXT(int (*)(int, const char*, struct stat64*), __lxstat64);
  return fn(ver, path, st);
}
int fxstat64(int ver, int fd, struct stat64* st) {
  DEVSIM_NEXT(int (*)(int, int, struct stat64*), __fxstat64);
  return fn(ver, fd, st);
}
int fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags) {
  DEVSIM_NEXT(int (*)(int, int, const char*, struct stat64*, int), __fxstatat64);
  return fn(ver, dirfd, path, st, flags);
}
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st) {
  DEVSIM_NEXT(int (*)(int, const char*, int, unsigned, struct statx*), statx);
  return fn(dirfd, path, flags, mask, st);
}
int access(const char* path, int mode) {
  DEVSIM_NEXT(int (*)(const char*, int), access);
  return fn(path, mode);
}
int faccessat(int dirfd, const char* path, int mode, int flags) {
  DEVSIM_NEXT(int (*)(int, const char*, int, int), faccessat);
  return fn(dirfd, path, mode, flags);
}
char* realpath(const char* path, char* resolved) {
  DEVSIM_NEXT(char* (*)(const char*, char*), realpath);
  return fn(path, resolved);
}
char* realpath_chk(const char* path, char* resolved, size_t resolvedlen) {
  DEVSIM_NEXT(char* (*)(const char*, char*, size_t), __realpath_chk);
  return fn(path, resolved, resolvedlen);
}
ssize_t readlink(const char* path, char* buf, size_t n) {
  DEVSIM_NEXT(ssize_t (*)(const char*, char*, size_t), readlink);
  return fn(path, buf, n);
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  DEVSIM_NEXT(ssize_t (*)(const char*, const char*, void*, size_t), getxattr);
  return fn(path, name, value, size);
}
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  DEVSIM_NEXT(ssize_t (*)(const char*, const char*, void*, size_t), lgetxattr);
  return fn(path, name, value, size);
}
ssize_t listxattr(const char* path, char* list, size_t size) {
  DEVSIM_NEXT(ssize_t (*)(const char*, char*, size_t), listxattr);
  return fn(path, list, size);
}
ssize_t llistxattr(const char* path, char* list, size_t size) {
  DEVSIM_NEXT(ssize_t (*)(const char*, char*, size_t), llistxattr);
  return fn(path, list, size);
}
FILE* fopen(const char* path, const char* mode) {
  DEVSIM_NEXT(FILE* (*)(const char*, const char*), fopen);
  return fn(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  DEVSIM_NEXT(FILE* (*)(const char*, const char*), fopen64);
  return fn(path, mode);
}
DIR* opendir(const char* path) {
  DEVSIM_NEXT(DIR* (*)(const char*), opendir);
  return fn(path);
}
int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*), int (*compar)(const struct dirent**, const struct dirent**)) {
  DEVSIM_NEXT(int (*)(const char*, struct dirent***, int (*)(const struct dirent*), int (*)(const struct dirent**, const struct dirent**)), scandir);
  return fn(dir, list, filter, compar);
}
int scandir64(const char* dir, struct dirent64*** list, int (*filter)(const struct dirent64*), int (*compar)(const struct dirent64**, const struct dirent64**)) {
  DEVSIM_NEXT(int (*)(const char*, struct dirent64***, int (*)(const struct dirent64*), int (*)(const struct dirent64**, const struct dirent64**)), scandir64);
  return fn(dir, list, filter, compar);
}

DIR* fdopendir(int fd) {
  DEVSIM_NEXT(DIR* (*)(int), fdopendir);
  return fn(fd);
}
struct dirent* readdir(DIR* dir) {
  DEVSIM_NEXT(struct dirent* (*)(DIR*), readdir);
  return fn(dir);
}
struct dirent64* readdir64(DIR* dir) {
  DEVSIM_NEXT(struct dirent64* (*)(DIR*), readdir64);
  return fn(dir);
}
void rewinddir(DIR* dir) {
  DEVSIM_NEXT(void (*)(DIR*), rewinddir);
  fn(dir);
}
int closedir(DIR* dir) {
  DEVSIM_NEXT(int (*)(DIR*), closedir);
  return fn(dir);
}
// Only reached from a program that calls it, so from a C library that has it (2.30 on).
ssize_t getdents64(int fd, void* buf, size_t n) {
  DEVSIM_NEXT(ssize_t (*)(int, void*, size_t), getdents64);
  return fn(fd, buf, n);
}

}  // namespace devsim::real

/*
 * Lets the simulator call the C library's own functions even though the program's calls by the
 * same names are interposed. Each wrapper finds its symbol by name at its first call, keeps the
 * address in a slot of its own, and passes the arguments on as they came, so results and errno are
 * the C library's. The lookup is done by `next`; DEVSIM_NEXT declares the slot and the typed
 * pointer, and DEVSIM_FORWARD builds a whole wrapper from them. No set-up call is needed, and the
 * wrappers share no state with one another.
 */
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
  // Two threads may both find the slot empty and both do the lookup. They get the same address, so
  // the second store changes nothing and no lock is needed. Acquire here pairs with the release
  // store below.
  void* p = slot.load(std::memory_order_acquire);
  if (!p) {
    // RTLD_NEXT searches the objects loaded after the one this code is in. A plain reference to
    // the name could bind to the interposed definition and lead straight back into the simulator.
    p = dlsym(RTLD_NEXT, name);
    // The lookup waits for the first call, so a symbol that the C library lacks does no harm until
    // its wrapper is used. Then there is nothing to forward to, and the process ends.
    if (!p) {
      static const char msg[] = "devsim: a C library function is missing behind the simulator\n";
      // The message goes out by a raw system call because `write` is itself one of the wrapped
      // functions: were it the missing one, reporting through it would come back here without end.
      // sizeof counts the closing NUL, hence the - 1.
      syscall(SYS_write, 2, msg, sizeof msg - 1);
      // _exit runs no atexit handlers and flushes no stdio buffers, either of which could call the
      // missing function again.
      _exit(127);
    }
    // Reached only with a found address, so a slot holds either null or something callable.
    slot.store(p, std::memory_order_release);
  }
  // Nothing checks this cast: the type given at each use must match the C library's signature
  // exactly, including whether it is variadic.
  return reinterpret_cast<Fn>(p);
}

// Expands to two declarations, so it belongs in a function body, once per symbol. The slot is
// constant-initialized, which makes it usable before any constructor has run. Used directly, the
// name is taken as written; through DEVSIM_FORWARD it is macro-expanded first, so a header that
// defines the symbol as a macro would change the name looked up.
#define DEVSIM_NEXT(type, name)                   \
  static std::atomic<void*> slot_##name{nullptr}; \
  auto fn = next<type>(slot_##name, #name)

// `name`, taking `params`, calls the C library's `symbol` with `args`.
#define DEVSIM_FORWARD(ret, name, symbol, params, args) \
  ret name params {                                     \
    DEVSIM_NEXT(ret(*) params, symbol);                 \
    return fn args;                                     \
  }

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  // The type is variadic like the real function, since some ABIs pass variadic arguments
  // differently. The mode is handed over every time; the C library reads it only when the flags
  // can create a file.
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
// For example, this line makes open_2(path, flags), which looks up "__open_2". The _2 forms are
// the entry points of fortified programs for an open without a mode, and they abort if the flags
// call for one.
DEVSIM_FORWARD(int, open_2, __open_2, (const char* path, int flags), (path, flags))
DEVSIM_FORWARD(int, open64_2, __open64_2, (const char* path, int flags), (path, flags))
DEVSIM_FORWARD(int, openat_2, __openat_2,
               (int dirfd, const char* path, int flags),
               (dirfd, path, flags))
DEVSIM_FORWARD(int, openat64_2, __openat64_2,
               (int dirfd, const char* path, int flags),
               (dirfd, path, flags))
DEVSIM_FORWARD(int, close, close, (int fd), (fd))
DEVSIM_FORWARD(int, dup, dup, (int fd), (fd))
DEVSIM_FORWARD(int, dup2, dup2, (int fd, int to), (fd, to))
DEVSIM_FORWARD(int, dup3, dup3, (int fd, int to, int flags), (fd, to, flags))
int ioctl(int fd, unsigned long request, void* arg) {
  // Requests that take an integer use the same pointer-wide argument, so a caller must widen the
  // integer to void* first.
  DEVSIM_NEXT(int (*)(int, unsigned long, ...), ioctl);
  return fn(fd, request, arg);
}
DEVSIM_FORWARD(int, tcgetattr, tcgetattr, (int fd, struct termios* t), (fd, t))
DEVSIM_FORWARD(int, tcsetattr, tcsetattr,
               (int fd, int action, const struct termios* t),
               (fd, action, t))
DEVSIM_FORWARD(int, tcdrain, tcdrain, (int fd), (fd))
int fcntl(int fd, int cmd, void* arg) {
  DEVSIM_NEXT(int (*)(int, int, ...), fcntl);
  return fn(fd, cmd, arg);
}
int fcntl64(int fd, int cmd, void* arg) {
  // Looked up apart from fcntl because on 32-bit systems the lock structures of the two names can
  // differ.
  DEVSIM_NEXT(int (*)(int, int, ...), fcntl64);
  return fn(fd, cmd, arg);
}
// In read_chk, buflen is the true size of the caller's buffer. The C library aborts when n exceeds
// it, say 100 bytes asked for with a buflen of 64, so it must arrive unchanged.
DEVSIM_FORWARD(ssize_t, read, read, (int fd, void* buf, size_t n), (fd, buf, n))
DEVSIM_FORWARD(ssize_t, read_chk, __read_chk,
               (int fd, void* buf, size_t n, size_t buflen),
               (fd, buf, n, buflen))
DEVSIM_FORWARD(ssize_t, write, write, (int fd, const void* buf, size_t n), (fd, buf, n))
DEVSIM_FORWARD(int, select, select,
               (int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout),
               (nfds, r, w, e, timeout))
int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
            const sigset_t* mask) {
  // The mask is left to the real call, which swaps it in atomically with the wait. Setting it
  // separately would let a signal slip in between.
  DEVSIM_NEXT(int (*)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*),
              pselect);
  return fn(nfds, r, w, e, timeout, mask);
}
// For the _chk forms fdslen is in bytes, not entries: with an 8-byte pollfd, 16 allows n up to 2.
DEVSIM_FORWARD(int, poll, poll, (struct pollfd* fds, nfds_t n, int timeout), (fds, n, timeout))
DEVSIM_FORWARD(int, poll_chk, __poll_chk,
               (struct pollfd* fds, nfds_t n, int timeout, size_t fdslen),
               (fds, n, timeout, fdslen))
DEVSIM_FORWARD(int, ppoll, ppoll,
               (struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask),
               (fds, n, timeout, mask))
int ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
              size_t fdslen) {
  DEVSIM_NEXT(int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*, size_t),
              __ppoll_chk);
  return fn(fds, n, timeout, mask, fdslen);
}
DEVSIM_FORWARD(int, epoll_create, epoll_create, (int size), (size))
DEVSIM_FORWARD(int, epoll_create1, epoll_create1, (int flags), (flags))
DEVSIM_FORWARD(int, epoll_ctl, epoll_ctl,
               (int epfd, int op, int fd, struct epoll_event* event),
               (epfd, op, fd, event))
DEVSIM_FORWARD(int, epoll_wait, epoll_wait,
               (int epfd, struct epoll_event* events, int max, int timeout),
               (epfd, events, max, timeout))
DEVSIM_FORWARD(int, epoll_pwait, epoll_pwait,
               (int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask),
               (epfd, events, max, timeout, mask))
// Only reached from a program that calls it, so from a C library that has it (2.35 on).
int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 const sigset_t* mask) {
  // The symbol appears only as a string, so this wrapper does not stop the library from loading
  // with a C library that lacks it.
  DEVSIM_NEXT(int (*)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*),
              epoll_pwait2);
  return fn(epfd, events, max, timeout, mask);
}

// The plain, 64 and __x names are kept apart because the structure behind st can differ between
// them; ver tells the __x forms which layout the caller was built with. Older C libraries export
// only the __x forms of stat, so the plain wrapper would end the process there. Further down,
// realpath with a null `resolved` returns memory that the caller must free.
DEVSIM_FORWARD(int, stat, stat, (const char* path, struct stat* st), (path, st))
DEVSIM_FORWARD(int, lstat, lstat, (const char* path, struct stat* st), (path, st))
DEVSIM_FORWARD(int, fstat, fstat, (int fd, struct stat* st), (fd, st))
DEVSIM_FORWARD(int, fstatat, fstatat,
               (int dirfd, const char* path, struct stat* st, int flags),
               (dirfd, path, st, flags))
DEVSIM_FORWARD(int, stat64, stat64, (const char* path, struct stat64* st), (path, st))
DEVSIM_FORWARD(int, lstat64, lstat64, (const char* path, struct stat64* st), (path, st))
DEVSIM_FORWARD(int, fstat64, fstat64, (int fd, struct stat64* st), (fd, st))
DEVSIM_FORWARD(int, fstatat64, fstatat64,
               (int dirfd, const char* path, struct stat64* st, int flags),
               (dirfd, path, st, flags))
DEVSIM_FORWARD(int, xstat, __xstat, (int ver, const char* path, struct stat* st), (ver, path, st))
DEVSIM_FORWARD(int, lxstat, __lxstat, (int ver, const char* path, struct stat* st), (ver, path, st))
DEVSIM_FORWARD(int, fxstat, __fxstat, (int ver, int fd, struct stat* st), (ver, fd, st))
DEVSIM_FORWARD(int, fxstatat, __fxstatat,
               (int ver, int dirfd, const char* path, struct stat* st, int flags),
               (ver, dirfd, path, st, flags))
DEVSIM_FORWARD(int, xstat64, __xstat64,
               (int ver, const char* path, struct stat64* st),
               (ver, path, st))
DEVSIM_FORWARD(int, lxstat64, __lxstat64,
               (int ver, const char* path, struct stat64* st),
               (ver, path, st))
DEVSIM_FORWARD(int, fxstat64, __fxstat64, (int ver, int fd, struct stat64* st), (ver, fd, st))
DEVSIM_FORWARD(int, fxstatat64, __fxstatat64,
               (int ver, int dirfd, const char* path, struct stat64* st, int flags),
               (ver, dirfd, path, st, flags))
DEVSIM_FORWARD(int, statx, statx,
               (int dirfd, const char* path, int flags, unsigned mask, struct statx* st),
               (dirfd, path, flags, mask, st))
DEVSIM_FORWARD(int, access, access, (const char* path, int mode), (path, mode))
DEVSIM_FORWARD(int, faccessat, faccessat,
               (int dirfd, const char* path, int mode, int flags),
               (dirfd, path, mode, flags))
DEVSIM_FORWARD(char*, realpath, realpath, (const char* path, char* resolved), (path, resolved))
DEVSIM_FORWARD(char*, realpath_chk, __realpath_chk,
               (const char* path, char* resolved, size_t resolvedlen),
               (path, resolved, resolvedlen))
DEVSIM_FORWARD(ssize_t, readlink, readlink, (const char* path, char* buf, size_t n), (path, buf, n))
DEVSIM_FORWARD(ssize_t, getxattr, getxattr,
               (const char* path, const char* name, void* value, size_t size),
               (path, name, value, size))
DEVSIM_FORWARD(ssize_t, lgetxattr, lgetxattr,
               (const char* path, const char* name, void* value, size_t size),
               (path, name, value, size))
DEVSIM_FORWARD(ssize_t, listxattr, listxattr,
               (const char* path, char* list, size_t size),
               (path, list, size))
DEVSIM_FORWARD(ssize_t, llistxattr, llistxattr,
               (const char* path, char* list, size_t size),
               (path, list, size))
DEVSIM_FORWARD(FILE*, fopen, fopen, (const char* path, const char* mode), (path, mode))
DEVSIM_FORWARD(FILE*, fopen64, fopen64, (const char* path, const char* mode), (path, mode))
DEVSIM_FORWARD(DIR*, opendir, opendir, (const char* path), (path))
DEVSIM_FORWARD(int, scandir, scandir,
               (const char* dir, struct dirent*** list, int (*filter)(const struct dirent*), int (*compar)(const struct dirent**, const struct dirent**)),
               (dir, list, filter, compar))
DEVSIM_FORWARD(int, scandir64, scandir64,
               (const char* dir, struct dirent64*** list, int (*filter)(const struct dirent64*), int (*compar)(const struct dirent64**, const struct dirent64**)),
               (dir, list, filter, compar))

DEVSIM_FORWARD(DIR*, fdopendir, fdopendir, (int fd), (fd))
DEVSIM_FORWARD(struct dirent*, readdir, readdir, (DIR* dir), (dir))
DEVSIM_FORWARD(struct dirent64*, readdir64, readdir64, (DIR* dir), (dir))
DEVSIM_FORWARD(void, rewinddir, rewinddir, (DIR* dir), (dir))
DEVSIM_FORWARD(int, closedir, closedir, (DIR* dir), (dir))
// Only reached from a program that calls it, so from a C library that has it (2.30 on).
DEVSIM_FORWARD(ssize_t, getdents64, getdents64, (int fd, void* buf, size_t n), (fd, buf, n))

}  // namespace devsim::real

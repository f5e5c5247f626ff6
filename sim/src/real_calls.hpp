// The C library's own functions, found behind this library with
// dlsym(RTLD_NEXT). Everything that is not a simulated device goes here.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

struct termios;

namespace devsim::real {

int open(const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int openat64(int dirfd, const char* path, int flags, mode_t mode);
int open_2(const char* path, int flags);
int open64_2(const char* path, int flags);
int openat_2(int dirfd, const char* path, int flags);
int openat64_2(int dirfd, const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int action, const struct termios* t);
int tcdrain(int fd);
int fcntl(int fd, int cmd, void* arg);
int fcntl64(int fd, int cmd, void* arg);
ssize_t read(int fd, void* buf, size_t n);
ssize_t read_chk(int fd, void* buf, size_t n, size_t buflen);
ssize_t write(int fd, const void* buf, size_t n);
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask);
int ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
              size_t fdslen);

}  // namespace devsim::real

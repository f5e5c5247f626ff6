// The C library's own functions, found behind this library with
// dlsym(RTLD_NEXT). Everything that is not a simulated device goes here.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

// These names are declared here, at global scope, because the functions below mention them inside
// a namespace. A first mention of "struct termios*" in a parameter would otherwise declare a new
// devsim::real::termios, and the C library's own pointers would no longer fit. Pointers are all
// that is needed, so an incomplete type is enough.
struct termios;
struct stat;
struct stat64;
struct statx;
struct dirent;
struct dirent64;
struct epoll_event;
// These repeat glibc's own typedefs, which C++ allows as long as both name the same type; the tags
// must therefore stay exactly as the C library spells them.
typedef struct _IO_FILE FILE;
typedef struct __dirstream DIR;

namespace devsim::real {

// The mode is a fixed parameter here, not a variadic one, so a caller that creates nothing still
// passes a value, such as 0.
int open(const char* path, int flags, mode_t mode);
int open64(const char* path, int flags, mode_t mode);
int openat(int dirfd, const char* path, int flags, mode_t mode);
int openat64(int dirfd, const char* path, int flags, mode_t mode);
int open_2(const char* path, int flags);
int open64_2(const char* path, int flags);
int openat_2(int dirfd, const char* path, int flags);
int openat64_2(int dirfd, const char* path, int flags);
int close(int fd);
int dup(int fd);
int dup2(int fd, int to);
int dup3(int fd, int to, int flags);
// The argument travels as a pointer even for requests that take an integer; the caller casts the
// number to void*.
int ioctl(int fd, unsigned long request, void* arg);
int tcgetattr(int fd, struct termios* t);
int tcsetattr(int fd, int action, const struct termios* t);
int tcdrain(int fd);
int fcntl(int fd, int cmd, void* arg);
int fcntl64(int fd, int cmd, void* arg);
ssize_t read(int fd, void* buf, size_t n);
ssize_t read_chk(int fd, void* buf, size_t n, size_t buflen);
ssize_t write(int fd, const void* buf, size_t n);
int poll(struct pollfd* fds, nfds_t n, int timeout);
// Linux writes the time left back into `timeout`, which is why it is not const here, while pselect
// leaves its timespec alone.
int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout);
int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
            const sigset_t* mask);
int poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t fdslen);
// The timeout is relative and is not updated, so a caller that retries after EINTR has to work out
// the time left again, as wait_for does. A null timeout waits without limit, and a null mask
// leaves the signal mask as it is.
int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask);
int ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
              size_t fdslen);
int epoll_create(int size);
int epoll_create1(int flags);
int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event);
int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout);
int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout, const sigset_t* mask);
int epoll_pwait2(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 const sigset_t* mask);

// Files by path, and the stat family (glibc 2.33 made stat, lstat, fstat and
// fstatat functions of their own; programs built before call __xstat & co.).
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int stat64(const char* path, struct stat64* st);
int lstat64(const char* path, struct stat64* st);
int fstat64(int fd, struct stat64* st);
int fstatat64(int dirfd, const char* path, struct stat64* st, int flags);
int xstat(int ver, const char* path, struct stat* st);
int lxstat(int ver, const char* path, struct stat* st);
int fxstat(int ver, int fd, struct stat* st);
int fxstatat(int ver, int dirfd, const char* path, struct stat* st, int flags);
int xstat64(int ver, const char* path, struct stat64* st);
int lxstat64(int ver, const char* path, struct stat64* st);
int fxstat64(int ver, int fd, struct stat64* st);
int fxstatat64(int ver, int dirfd, const char* path, struct stat64* st, int flags);
int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* st);
int access(const char* path, int mode);
int faccessat(int dirfd, const char* path, int mode, int flags);
// The text is not zero-terminated: the return value is its length, and a result equal to `n` may
// have been cut short.
ssize_t readlink(const char* path, char* buf, size_t n);
ssize_t getxattr(const char* path, const char* name, void* value, size_t size);
ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size);
ssize_t listxattr(const char* path, char* list, size_t size);
ssize_t llistxattr(const char* path, char* list, size_t size);
// With a null `resolved` the result is allocated with malloc and the caller frees it.
char* realpath(const char* path, char* resolved);
char* realpath_chk(const char* path, char* resolved, size_t resolvedlen);
FILE* fopen(const char* path, const char* mode);
FILE* fopen64(const char* path, const char* mode);
DIR* opendir(const char* path);
// The list and each entry in it come from malloc, and the caller frees them.
int scandir(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
            int (*compar)(const struct dirent**, const struct dirent**));
int scandir64(const char* dir, struct dirent64*** list, int (*filter)(const struct dirent64*),
              int (*compar)(const struct dirent64**, const struct dirent64**));
// On success the stream owns `fd`, and closedir closes it.
DIR* fdopendir(int fd);
// The entry belongs to the stream and may be overwritten by the next call on it. Null means the
// end or an error; only errno, set to 0 beforehand, tells them apart.
struct dirent* readdir(DIR* dir);
struct dirent64* readdir64(DIR* dir);
void rewinddir(DIR* dir);
int closedir(DIR* dir);
ssize_t getdents64(int fd, void* buf, size_t n);

}  // namespace devsim::real

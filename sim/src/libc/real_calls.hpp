// The C library's own functions, found behind this library with
// dlsym(RTLD_NEXT). Everything that is not a simulated device goes here.
#pragma once

#include <poll.h>
#include <sys/select.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

struct termios;
struct stat;
struct stat64;
struct statx;
struct statfs;
struct statfs64;
struct dirent;
struct dirent64;
struct epoll_event;
struct __kernel_timespec;
struct __kernel_sock_timeval;
typedef struct _IO_FILE FILE;
typedef struct __dirstream DIR;

namespace devsim::real {

// One forwarder per stand-in (stand_ins.def); the stat family's ones are
// there because glibc 2.33 made stat, lstat, fstat and fstatat functions of
// their own, and programs built before call __xstat & co.
#define DEVSIM_STAND_IN(ret, name, symbol, params, args) ret name params;
#define DEVSIM_STAND_IN_VARIADIC(ret, name, symbol, params, callee, args) ret name params;
#include "stand_ins.def"
#undef DEVSIM_STAND_IN
#undef DEVSIM_STAND_IN_VARIADIC

}  // namespace devsim::real

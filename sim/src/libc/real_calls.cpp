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

// `name`, taking `params`, calls the C library's `symbol` with `args`.
#define DEVSIM_FORWARD(ret, name, symbol, params, args) \
  ret name params {                                     \
    DEVSIM_NEXT(ret(*) params, symbol);                 \
    return fn args;                                     \
  }

}  // namespace

#define DEVSIM_STAND_IN(ret, name, symbol, params, args) DEVSIM_FORWARD(ret, name, symbol, params, args)
#define DEVSIM_STAND_IN_VARIADIC(ret, name, symbol, params, callee, args) \
  ret name params {                                                       \
    DEVSIM_NEXT(ret(*) callee, symbol);                                   \
    return fn args;                                                       \
  }
#include "stand_ins.def"
#undef DEVSIM_STAND_IN
#undef DEVSIM_STAND_IN_VARIADIC

}  // namespace devsim::real

// A daemon thread that the interpreter ends while it is inside a lorv call.
//
// While Python code runs on behalf of a call (a user's __index__, __len__ or
// __getitem__, an exception's __str__, sys.excepthook, a finalizer run by a
// collection) the interpreter may hand the GIL to another thread. If the main
// thread finalizes the interpreter meanwhile, CPython ends this thread with
// pthread_exit as soon as it asks for the GIL back: the call into Python
// never returns, and glibc unwinds the thread (abi::__forced_unwind) through
// our frames up to its start. That unwind is the thread's end, not a fault:
// the call boundaries let it pass, and nothing that runs during it may touch
// the interpreter, since this thread no longer holds the GIL. The references
// our frames hold are left to the exiting interpreter.
//
// Such an unwind starts inside the interpreter, so our destructors run before
// any handler of ours could see it. Instead, every call that may run Python
// code goes through `run_python`, which counts this thread's calls still
// under way: a destructor that finds one under way is running in that unwind.
// Each call boundary counts afresh for its own body (a boundary is entered
// again from Python code that an outer call runs).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace lorv {
namespace detail {
// Read and written twice in every call. The module is a shared object, so
// the default (general-dynamic) model would reach the variable through
// __tls_get_addr each time; the initial-exec model makes each access one
// thread-pointer-relative load. The loader keeps room in every thread's
// static TLS block for a few such variables of libraries loaded later; this
// one int is the module's only thread-local.
inline thread_local int t_python_calls_under_way [[gnu::tls_model("initial-exec")]] = 0;
}  // namespace detail

// True while this thread unwinds out of Python code that will never return.
[[nodiscard]] inline bool ended_by_interpreter() noexcept {
  return detail::t_python_calls_under_way != 0;
}

// Makes an interpreter call that may run Python code.
template <class Function, class... Args>
decltype(auto) run_python(Function&& function, Args&&... args) {
  ++detail::t_python_calls_under_way;
  if constexpr (std::is_void_v<std::invoke_result_t<Function, Args...>>) {
    std::invoke(std::forward<Function>(function), std::forward<Args>(args)...);
    --detail::t_python_calls_under_way;
  } else {
    auto result = std::invoke(std::forward<Function>(function), std::forward<Args>(args)...);
    --detail::t_python_calls_under_way;
    return result;
  }
}

// The count of one boundary's body: zero inside, the caller's again after.
class PythonCallScope {
 public:
  PythonCallScope() noexcept : outer_(std::exchange(detail::t_python_calls_under_way, 0)) {}
  ~PythonCallScope() { detail::t_python_calls_under_way = outer_; }
  PythonCallScope(const PythonCallScope&) = delete;
  PythonCallScope& operator=(const PythonCallScope&) = delete;

 private:
  int outer_;
};

}  // namespace lorv

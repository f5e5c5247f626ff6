// The call boundaries: the only places where native results, errors and
// panics become what the interpreter expects (an object, or NULL with an
// exception set). No C++ exception ever unwinds past them; the one unwind
// that does is the end of a thread that the interpreter stops with
// pthread_exit (binding/thread_exit.hpp), which is not ours to stop.
//
// The last-resort handlers name what they catch (a panic, any standard
// exception) instead of catching everything: a catch-all would also catch
// that unwind, and rethrowing it works with libstdc++ (which resumes it)
// but not with libc++abi, the C++ runtime of the portable wheels (which
// starts a new search for a handler, finds none and terminates). Unmatched,
// the unwind runs the frame's cleanups and goes on, with either runtime.
#pragma once

#include <exception>
#include <new>
#include <source_location>
#include <type_traits>

#include "binding/panic.hpp"
#include "binding/pending_exception.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {

namespace detail {

// A panic that reached a boundary is raised as PanicError. Making that type
// may panic itself; it is tried once more, and a second failure escapes to
// the caller's last-resort handler.
inline void raise_panic(const Panic& panic) {
  try {
    PendingException::from_panic(panic).raise();
  } catch (const Panic& again) {
    PendingException::from_panic(again).raise();
  }
}

}  // namespace detail

// Raises `error` and returns the NULL that goes with it: the error path of
// an entry, kept out of the line of its calls that succeed.
[[gnu::cold, gnu::noinline]] inline PyObject* raised(PendingException&& error) {
  std::move(error).raise();
  return nullptr;
}

// Runs `body` for an entry point that returns an object. The body returns
// PyResult<StrongRef>, or the object itself (NULL once it has raised).
template <class Body>
[[gnu::always_inline]] inline PyObject* call_boundary(Body&& body) {
  PythonCallScope scope;
  try {
    try {
      if constexpr (std::is_same_v<std::invoke_result_t<Body&>, PyObject*>) {
        return body();
      } else {
        PyResult<StrongRef> result = body();
        if (result) return result->release();
        return raised(std::move(result.error()));
      }
    } catch (const Panic& panic) {
      detail::raise_panic(panic);
      return nullptr;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    }
  } catch (const Panic&) {
    abort_uncaught_panic();
  } catch (const std::exception&) {
    abort_uncaught_panic();
  }
}

// Runs a deallocator body. A panic there cannot be raised to anyone: it is
// reported as unraisable and the deallocation completes. An exception that
// was already pending (the object may die while one propagates) is kept.
template <class Body>
void dealloc_boundary(Body&& body) {
  PythonCallScope scope;
  try {
    try {
      body();
    } catch (const Panic& panic) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      detail::raise_panic(panic);
      run_python(PyErr_WriteUnraisable, nullptr);
      PyErr_Restore(type, value, traceback);
    }
  } catch (const Panic&) {
    abort_uncaught_panic();
  } catch (const std::exception&) {
    abort_uncaught_panic();
  }
}

}  // namespace lorv

// The call boundaries: the only places where native results, errors and
// panics become what the interpreter expects (an object, or NULL with an
// exception set). No C++ exception ever unwinds past them.
#pragma once

#include <new>
#include <source_location>

#include "binding/panic.hpp"
#include "binding/pending_exception.hpp"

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

// Runs `body` (returning PyResult<StrongRef>) for an entry point that
// returns an object.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    try {
      PyResult<StrongRef> result = body();
      if (result) return result->release();
      std::move(result.error()).raise();
      return nullptr;
    } catch (const Panic& panic) {
      detail::raise_panic(panic);
      return nullptr;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      return nullptr;
    }
  } catch (...) {
    abort_uncaught_panic();
  }
}

// Runs a deallocator body. A panic there cannot be raised to anyone: it is
// reported as unraisable and the deallocation completes. An exception that
// was already pending (the object may die while one propagates) is kept.
template <class Body>
void dealloc_boundary(Body&& body) noexcept {
  try {
    try {
      body();
    } catch (const Panic& panic) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      detail::raise_panic(panic);
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(type, value, traceback);
    }
  } catch (...) {
    abort_uncaught_panic();
  }
}

}  // namespace lorv

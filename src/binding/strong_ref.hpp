// A strong reference to a Python object with exactly one owner.
//
// Whatever holds a PyObject* for longer than a line holds it in one of these,
// so that an error return or an unwinding panic gives the reference back.
// A thread that the interpreter ends inside Python code gives nothing back:
// it no longer holds the GIL (binding/thread_exit.hpp).
#pragma once

#include <utility>

#include "binding/python.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {

class StrongRef {
 public:
  StrongRef() noexcept = default;
  // Takes over a new reference (a NULL one stays empty).
  static StrongRef steal(PyObject* object) noexcept { return StrongRef(object); }
  // Takes a new reference of its own to a borrowed object.
  static StrongRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return StrongRef(object);
  }

  StrongRef(const StrongRef&) = delete;
  StrongRef& operator=(const StrongRef&) = delete;
  StrongRef(StrongRef&& other) noexcept : object_(other.release()) {}
  StrongRef& operator=(StrongRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(object_, other.release());
      Py_XDECREF(old);
    }
    return *this;
  }
  ~StrongRef() {
    if (object_ != nullptr && !ended_by_interpreter()) Py_DECREF(object_);
  }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit StrongRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace lorv

// The instance record of every class: the object header, the class's native
// state, the borrow flag (0 while free, -1 while a method runs), and whether
// the state was made.
//
// The state is kept in raw storage so that the record stays a standard
// layout type whatever the state holds; it is constructed by the
// constructor entry and destroyed by the deallocator. The interpreter's
// allocation zeroes the record, and an instance can be allocated without our
// constructor (object.__new__ once a class's __new__ has been replaced, which
// the interpreter allows before 3.10): its storage is then zeros, which for
// a descriptor means 0, standard input. Such an instance has no state to act
// on or to release, and `made` stays false.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "binding/convert.hpp"
#include "binding/pending_exception.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {

template <class State>
struct Instance {
  PyObject header;
  alignas(State) std::byte storage[sizeof(State)];
  Py_ssize_t borrow_flag;
  bool made;  // set by the constructor entry once the state is in `storage`

  State& state() noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }

  static Instance* of(PyObject* object) noexcept { return reinterpret_cast<Instance*>(object); }
};

// Where each class keeps its type object once made. Filled once, under the
// GIL, never emptied.
template <class State>
struct TypeCell {
  static inline PyTypeObject* type = nullptr;
};

// Exclusive use of one instance for the length of a method call. A call
// that returns gives the instance back with `give_back`; whatever other way
// it leaves (an unwinding panic) the destructor sets the flag back to 0 and
// drops the extra reference; a thread that the interpreter ends leaves both
// to it (binding/thread_exit.hpp).
template <class State>
class Borrow {
 public:
  // The borrow of `self`, or an empty one when it cannot be borrowed now
  // (then `refusal` says why). Kept apart from the error, which is made only
  // on refusal, so that a call pays for a pointer, not for a result that
  // could hold an exception. The exact class is the one looked at first:
  // Py_TYPE(self) is never NULL, so a match also says the type was made.
  static Borrow try_take(PyObject* self) noexcept {
    PyTypeObject* type = TypeCell<State>::type;
    if (Py_TYPE(self) != type) [[unlikely]] {
      if (type == nullptr || !PyType_IsSubtype(Py_TYPE(self), type)) return Borrow(nullptr);
    }
    Instance<State>* instance = Instance<State>::of(self);
    if (!instance->made || instance->borrow_flag != 0) [[unlikely]] return Borrow(nullptr);
    instance->borrow_flag = -1;
    Py_INCREF(self);
    return Borrow(instance);
  }

  // Why try_take(self) came back empty.
  static PendingException refusal(PyObject* self) {
    PyTypeObject* type = TypeCell<State>::type;
    if (type == nullptr || (Py_TYPE(self) != type && !PyType_IsSubtype(Py_TYPE(self), type))) {
      return type_mismatch(self, State::kClassName);
    }
    if (!Instance<State>::of(self)->made) {
      return runtime_error(std::string("Instance not initialized by the constructor of ") +
                           State::kClassName);
    }
    return runtime_error("Already borrowed");
  }

  explicit operator bool() const noexcept { return instance_ != nullptr; }

  Borrow(Borrow&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (instance_ == nullptr || ended_by_interpreter()) return;
    release(instance_);
  }

  // The instance given back by a call that returns. Every interpreter call
  // of the call's own has returned by then, so this is never the end of the
  // thread and needs no look at it. The caller's reference outlives the
  // call, so the extra one is never the last.
  void give_back() && noexcept { release(std::exchange(instance_, nullptr)); }

  State& state() const noexcept { return instance_->state(); }

 private:
  explicit Borrow(Instance<State>* instance) : instance_(instance) {}
  static void release(Instance<State>* instance) noexcept {
    instance->borrow_flag = 0;
    Py_DECREF(&instance->header);
  }
  Instance<State>* instance_;
};

}  // namespace lorv

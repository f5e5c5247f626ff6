// Call signatures and argument binding.
//
// Every callable with parameters has one constant `CallSignature`; its
// parameters are all positional-or-keyword and all required. Binding fills
// a fixed array of argument references on the caller's stack, and reports
// the binding errors with the same texts for every callable.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "binding/pending_exception.hpp"
#include "support/result.hpp"

namespace lorv {

struct CallSignature {
  const char* class_name;
  const char* function_name;  // "__new__" for a constructor
  std::span<const char* const> parameters;

  // "SerialBus.read()": how binding errors name the callable.
  [[nodiscard]] std::string full_name() const;
};

// Binds `args` and `kwargs` (which may be NULL) to the parameters. On
// success every slot holds a borrowed reference, valid until Python code
// runs: binding itself runs none.
Result<Done, PendingException> bind_arguments(const CallSignature& signature, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots);

// The bound arguments own a reference each. The keyword dict is not always
// private to the call: C code that calls with a dict of its own
// (PyObject_Call; operator.methodcaller up to CPython 3.12; `f(**d)` on 3.8,
// which passes `d` itself) leaves it reachable from Python, and a
// conversion may empty it: an earlier argument's __index__, or the value's
// own __len__. A borrowed value would then be freed while still in use.
template <size_t N>
using BoundArguments = std::array<StrongRef, N>;

template <size_t N>
Result<BoundArguments<N>, PendingException> bind(const CallSignature& signature, PyObject* args,
                                                 PyObject* kwargs) {
  std::array<PyObject*, N> borrowed{};
  if (auto bound = bind_arguments(signature, args, kwargs, borrowed); !bound) {
    return fail(std::move(bound.error()));
  }
  BoundArguments<N> slots;
  for (size_t i = 0; i < N; ++i) slots[i] = StrongRef::borrow(borrowed[i]);
  return slots;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string parameter_list_text(std::span<const char* const> names);

}  // namespace lorv

// Call signatures and argument binding.
//
// Every callable with parameters has one constant `CallSignature`; its
// parameters are all positional-or-keyword and all required. Binding fills
// a fixed array of borrowed argument pointers on the caller's stack, and
// reports the binding errors with the same texts for every callable.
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
// success every slot holds a borrowed reference that lives as long as the
// call's own argument tuple and dict.
Result<Done, PendingException> bind_arguments(const CallSignature& signature, PyObject* args,
                                              PyObject* kwargs, std::span<PyObject*> slots);

template <size_t N>
using BoundArguments = std::array<PyObject*, N>;

template <size_t N>
Result<BoundArguments<N>, PendingException> bind(const CallSignature& signature, PyObject* args,
                                                 PyObject* kwargs) {
  BoundArguments<N> slots{};
  if (auto bound = bind_arguments(signature, args, kwargs, slots); !bound) {
    return fail(std::move(bound.error()));
  }
  return slots;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string parameter_list_text(std::span<const char* const> names);

}  // namespace lorv

// Call signatures and argument binding.
//
// Every callable with parameters lists them once, as `Param`s that pair a
// name with the conversion of its argument. From that one list come the
// callable's constant `CallSignature` (the names that binding matches and
// that its errors show), the text signature in its doc string (which
// CPython reads into __text_signature__) and the order of the conversions.
// Every parameter is positional-or-keyword and required. Binding fills a
// fixed array of argument references on the caller's stack, and reports
// the binding errors with the same texts for every callable.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "binding/pending_exception.hpp"
#include "binding/static_text.hpp"

namespace lorv {

// A string literal as a template argument: "read", "Reads data ...".
template <size_t N>
struct Literal {
  char chars[N];
  constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
};

// One parameter: its name as Python sees it and the converter of its
// argument (see convert.hpp).
template <Literal Name, class Converter>
struct Param {
  static constexpr const char* name = Name.chars;
  using converter = Converter;
};

struct CallSignature {
  const char* class_name;
  const char* function_name;  // "__new__" for a constructor
  std::span<const char* const> parameters;

  // "SerialBus.read()": how binding errors name the callable.
  [[nodiscard]] std::string full_name() const;
};

// The names of a parameter list, as constant data for its CallSignature.
template <class... Params>
inline constexpr std::array<const char*, sizeof...(Params)> kParameterNames{Params::name...};

// The bound arguments, one slot per parameter. A positional argument is
// borrowed from the argument tuple, which the caller holds for the whole
// call and nothing can change. A keyword argument is held by a reference
// of its own: the keyword dict is not always private to the call: C code
// that calls with a dict of its own (PyObject_Call; operator.methodcaller
// up to CPython 3.12; `f(**d)` on 3.8, which passes `d` itself) leaves it
// reachable from Python, and a conversion may empty it: an earlier
// argument's __index__, or the value's own __len__. A borrowed value would
// then be freed while still in use.
template <size_t N>
struct BoundArguments {
  std::array<PyObject*, N> items{};
  std::array<StrongRef, N> held;  // the keyword arguments' own references

  PyObject* operator[](size_t index) const noexcept { return items[index]; }
};

// Binds `args` and `kwargs` (which may be NULL) to the parameters, one slot
// per parameter: `items` and `held` have as many entries as
// signature.parameters.
PyResult<Done> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> items, std::span<StrongRef> held);

template <size_t N>
PyResult<Done> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                              BoundArguments<N>& slots) {
  return bind_arguments(signature, args, kwargs, slots.items, slots.held);
}

// The usual call, every argument given by position and no keyword: binds
// it and says so. Any other call is left to bind_arguments, with slots
// untouched.
template <size_t N>
bool bind_all_positional(PyObject* args, PyObject* kwargs, BoundArguments<N>& slots) {
  if (kwargs != nullptr || PyTuple_Size(args) != static_cast<Py_ssize_t>(N)) return false;
  for (size_t i = 0; i < N; ++i) {
    slots.items[i] = PyTuple_GetItem(args, static_cast<Py_ssize_t>(i));
  }
  return true;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string parameter_list_text(std::span<const char* const> names);

// The doc string of a callable, "<name>(<$self, >a, b)\n--\n\n<doc>": CPython
// takes the part before "--" as the text signature. `Callable` gives
// name(), is_method, parameters() and doc(); the text is made at compile
// time from the same parameter list that binding uses.
template <class Callable>
struct TextSignature {
  template <class Sink>
  static constexpr void spell(Sink& sink) {
    sink.put(Callable::name());
    sink.put("(");
    bool first = true;
    if (Callable::is_method) {
      sink.put("$self");
      first = false;
    }
    for (const char* parameter : Callable::parameters()) {
      if (!first) sink.put(", ");
      sink.put(parameter);
      first = false;
    }
    sink.put(")\n--\n\n");
    sink.put(Callable::doc());
  }
};

}  // namespace lorv

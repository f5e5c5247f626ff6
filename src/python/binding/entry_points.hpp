// The functions CPython calls, generated from one description per callable:
// its name, its doc text, the native function it runs and its parameters
// (each a name with its conversion, call_signature.hpp). Every entry runs
// inside a call boundary, so the class code only ever returns values or
// errors.
//
//   method:      bind -> borrow -> convert -> run -> convert result -> give back
//   constructor: bind -> convert -> run -> allocate -> move state in
#pragma once

#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/call_signature.hpp"
#include "binding/class_builder.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"
#include "binding/static_text.hpp"

namespace lorv {
namespace detail {

// Converts the bound arguments left to right, stopping at the first failure,
// which gets the argument prefix of its parameter.
template <class... Params, size_t... I>
PyResult<std::tuple<typename Params::converter::type...>> convert_arguments(
    const BoundArguments<sizeof...(Params)>& slots, std::index_sequence<I...>) {
  std::tuple<typename Params::converter::type...> values;
  std::optional<PendingException> error;
  auto convert_one = [&]<size_t Index, class Param>() {
    auto value = Param::converter::convert(slots[Index]);
    if (!value) {
      error = std::move(value.error()).with_argument_prefix(Param::name);
      return false;
    }
    std::get<Index>(values) = std::move(*value);
    return true;
  };
  (convert_one.template operator()<I, Params>() && ...);
  if (error) return fail(std::move(*error));
  return values;
}

template <class... Params>
PyResult<std::tuple<typename Params::converter::type...>> bind_and_convert(
    const CallSignature& signature, PyObject* args, PyObject* kwargs) {
  BoundArguments<sizeof...(Params)> slots;
  if (auto bound = bind_arguments(signature, args, kwargs, slots); !bound) {
    return fail(std::move(bound.error()));
  }
  return convert_arguments<Params...>(slots, std::index_sequence_for<Params...>{});
}

// The error paths of a method, out of the line of its calls that succeed.
// The order is the one of every call: a conversion's error gets its prefix
// while the instance is still borrowed, then the instance is given back,
// then the error is raised. None of them is handed the borrow itself: a
// borrow whose address escapes to a call would be read back from memory
// after every later call on the path that succeeds.
template <class State>
[[gnu::cold, gnu::noinline]] PyObject* refuse(PyObject* self) {
  return raised(Borrow<State>::refusal(self));
}

[[gnu::cold, gnu::noinline]] inline PendingException prefixed(PendingException&& error,
                                                              const char* name) {
  return std::move(error).with_argument_prefix(name);
}

// Runs the class's method (`run`), converts its result to the object handed
// to Python, then gives the instance back. A small result is copied out and
// its holder ended before the conversion, so that nothing is left to look
// at once the conversion has called the interpreter.
template <class State, class Run>
[[gnu::always_inline]] inline PyObject* finish(Borrow<State>& borrow, Run&& run) {
  using Result = std::invoke_result_t<Run&>;
  using T = typename Result::value_type;
  if constexpr (std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>) {
    T value;
    {
      Result result = run();
      if (!result) [[unlikely]] {
        std::move(borrow).give_back();
        return raised(std::move(result.error()));
      }
      value = *result;
    }
    PyObject* object = to_python(value).release();
    std::move(borrow).give_back();
    return object;
  } else {
    Result result = run();
    if (!result) [[unlikely]] {
      std::move(borrow).give_back();
      return raised(std::move(result.error()));
    }
    PyObject* object = to_python(*result).release();
    std::move(borrow).give_back();
    return object;
  }
}

template <class Spelling>
struct QualifiedName {
  template <class Sink>
  static constexpr void spell(Sink& sink) {
    sink.put("builtins.");
    sink.put(Spelling::kClassName);
  }
};

}  // namespace detail

// Method tables store every entry as a PyCFunction; the flags tell CPython
// the real signature. The detour through void(*)() keeps the cast explicit.
template <class F>
PyCFunction as_method(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// A method of the class whose native state is `State`:
//   Method<State, read, "read", "Reads data ...", Param<"length", U16>, ...>
// `Function` takes the state and the converted arguments in parameter order
// and returns a PyResult. Without parameters the method is METH_NOARGS, and
// CPython itself refuses any argument.
template <class State, auto Function, Literal Name, Literal Doc, class... Params>
struct Method {
  static constexpr bool is_method = true;
  static constexpr std::string_view name() { return Name.view(); }
  static constexpr std::string_view doc() { return Doc.view(); }
  static constexpr std::span<const char* const> parameters() { return kParameterNames<Params...>; }
  static constexpr CallSignature kSignature{State::kClassName, Name.chars, parameters()};

  static PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
    // The body is made part of the entry itself: a call of its own would
    // take its captures through memory.
    return call_boundary([&]() __attribute__((always_inline)) -> PyObject* {
      BoundArguments<sizeof...(Params)> slots;
      if (!bind_all_positional(args, kwargs, slots)) {
        if (auto bound = bind_arguments(kSignature, args, kwargs, slots); !bound) {
          return raised(std::move(bound.error()));
        }
      }
      auto borrow = Borrow<State>::try_take(self);
      if (!borrow) [[unlikely]] return detail::refuse<State>(self);
      if constexpr (sizeof...(Params) == 1) {
        // One argument, the common case: converted straight into the call.
        using Only = std::tuple_element_t<0, std::tuple<Params...>>;
        auto value = Only::converter::convert(slots[0]);
        if (!value) [[unlikely]] {
          PendingException error = detail::prefixed(std::move(value.error()), Only::name);
          std::move(borrow).give_back();
          return raised(std::move(error));
        }
        return detail::finish(borrow, [&] { return Function(borrow.state(), std::move(*value)); });
      } else {
        auto values =
            detail::convert_arguments<Params...>(slots, std::index_sequence_for<Params...>{});
        if (!values) {
          std::move(borrow).give_back();
          return raised(std::move(values.error()));
        }
        return detail::finish(borrow, [&] {
          return std::apply(
              [&](auto&&... value) { return Function(borrow.state(), std::move(value)...); },
              std::move(*values));
        });
      }
    });
  }

  static PyObject* call_without_arguments(PyObject* self, PyObject*) {
    return call_boundary([self]() __attribute__((always_inline)) -> PyObject* {
      auto borrow = Borrow<State>::try_take(self);
      if (!borrow) [[unlikely]] return detail::refuse<State>(self);
      return detail::finish(borrow, [&] { return Function(borrow.state()); });
    });
  }

  static PyMethodDef definition() noexcept {
    const char* text = StaticText<TextSignature<Method>>::c_str();
    if constexpr (sizeof...(Params) == 0) {
      return {Name.chars, as_method(&call_without_arguments), METH_NOARGS, text};
    } else {
      return {Name.chars, as_method(&call), METH_VARARGS | METH_KEYWORDS, text};
    }
  }
};

// The constructor (tp_new) of the class whose native state is `State`:
//   Constructor<State, construct, "<doc text>", Param<"address", U8>, ...>
// `Function` takes the converted arguments and returns PyResult<State>,
// which is moved into the new instance.
template <class State, auto Function, Literal Doc, class... Params>
requires std::is_nothrow_move_constructible_v<State>
struct Constructor {
  static constexpr bool is_method = false;
  static constexpr std::string_view name() { return State::kClassName; }
  static constexpr std::string_view doc() { return Doc.view(); }
  static constexpr std::span<const char* const> parameters() { return kParameterNames<Params...>; }
  static constexpr CallSignature kSignature{State::kClassName, "__new__", parameters()};

  static PyObject* call(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
    return call_boundary([&]() -> PyResult<StrongRef> {
      auto values = detail::bind_and_convert<Params...>(kSignature, args, kwargs);
      if (!values) return fail(std::move(values.error()));
      PyResult<State> state = std::apply(
          [&](auto&&... value) { return Function(std::move(value)...); }, std::move(*values));
      if (!state) return fail(std::move(state.error()));

      auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(subtype, Py_tp_alloc));
      if (alloc == nullptr) alloc = PyType_GenericAlloc;
      // The generic allocation also takes the instance's reference to its
      // heap type; the deallocator gives it back.
      StrongRef object = StrongRef::steal(alloc(subtype, 0));
      if (!object) return fail(PendingException::fetch_or_system_error());  // `state` closes itself
      Instance<State>* instance = Instance<State>::of(object.get());
      new (instance->storage) State(std::move(*state));
      instance->borrow_flag = 0;
      instance->made = true;
      return object;
    });
  }
};

template <class State>
void dealloc_entry(PyObject* self) {
  dealloc_boundary([&] {
    PyTypeObject* type = Py_TYPE(self);
    // An instance that our constructor did not make owns nothing.
    if (Instance<State>* instance = Instance<State>::of(self); instance->made) {
      instance->state().~State();
    }
    auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_memory(self);
    // Every instance of a heap type holds a reference to it (taken by the
    // allocation); without this each instance ever made would leak one.
    Py_DECREF(type);
  });
}

// Everything create_class needs for the class whose native state is
// `State`, made by `New`, with the method table `methods`.
template <class State, class New>
ClassDescription describe_class(PyMethodDef* methods) noexcept {
  return {
      StaticText<detail::QualifiedName<State>>::c_str(),
      State::kClassName,
      StaticText<TextSignature<New>>::c_str(),
      sizeof(Instance<State>),
      &New::call,
      methods,
      &dealloc_entry<State>,
      &TypeCell<State>::type,
  };
}

// The all-zero entry that closes a method table.
inline constexpr PyMethodDef kEndOfMethods{nullptr, nullptr, 0, nullptr};

}  // namespace lorv

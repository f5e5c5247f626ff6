// The functions CPython calls, generated from one description per callable:
// its signature, its conversions in parameter order and the native function
// it runs. Every entry runs inside a call boundary, so the class code only
// ever returns values or errors.
//
//   method:      bind -> borrow -> convert -> run -> convert result -> give back
//   constructor: bind -> convert -> run -> allocate -> move state in
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/boundary.hpp"
#include "binding/call_signature.hpp"
#include "binding/convert.hpp"
#include "binding/instance.hpp"

namespace lorv {
namespace detail {

template <class... Convs, size_t... I>
Result<std::tuple<typename Convs::type...>, PendingException> convert_arguments(
    const CallSignature& signature, const BoundArguments<sizeof...(Convs)>& slots,
    std::index_sequence<I...>) {
  std::tuple<typename Convs::type...> values;
  std::optional<PendingException> error;
  auto convert_one = [&]<size_t Index, class Conv>() {
    auto value = Conv::convert(slots[Index].get());
    if (!value) {
      error = std::move(value.error()).with_argument_prefix(signature.parameters[Index]);
      return false;
    }
    std::get<Index>(values) = std::move(*value);
    return true;
  };
  // Left to right, stopping at the first failure.
  (convert_one.template operator()<I, Convs>() && ...);
  if (error) return fail(std::move(*error));
  return values;
}

template <class... Convs>
Result<std::tuple<typename Convs::type...>, PendingException> bind_and_convert(
    const CallSignature& signature, PyObject* args, PyObject* kwargs) {
  auto slots = bind<sizeof...(Convs)>(signature, args, kwargs);
  if (!slots) return fail(std::move(slots.error()));
  return convert_arguments<Convs...>(signature, *slots, std::index_sequence_for<Convs...>{});
}

template <class R>
PyResult result_to_python(Result<R, PendingException>&& result) {
  if (!result) return fail(std::move(result.error()));
  return to_python(*result);
}

}  // namespace detail

template <class State, auto Function, const CallSignature& Signature, class... Convs>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyResult {
    auto slots = bind<sizeof...(Convs)>(Signature, args, kwargs);
    if (!slots) return fail(std::move(slots.error()));
    auto borrow = Borrow<State>::take(self, Signature.class_name);
    if (!borrow) return fail(std::move(borrow.error()));
    auto values =
        detail::convert_arguments<Convs...>(Signature, *slots, std::index_sequence_for<Convs...>{});
    if (!values) return fail(std::move(values.error()));
    return std::apply(
        [&](auto&&... value) {
          return detail::result_to_python(Function(borrow->state(), std::move(value)...));
        },
        std::move(*values));
  });
}

template <class State, auto Function>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return call_boundary([&]() -> PyResult {
    auto borrow = Borrow<State>::take(self, State::kClassName);
    if (!borrow) return fail(std::move(borrow.error()));
    return detail::result_to_python(Function(borrow->state()));
  });
}

template <class State, auto Function, const CallSignature& Signature, class... Convs>
requires std::is_nothrow_move_constructible_v<State> PyObject* new_entry(
    PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> PyResult {
    auto values = detail::bind_and_convert<Convs...>(Signature, args, kwargs);
    if (!values) return fail(std::move(values.error()));
    Result<State, PendingException> state = std::apply(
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

}  // namespace lorv

namespace lorv {

// Method tables store every entry as a PyCFunction; the flags tell CPython
// the real signature. The detour through void(*)() keeps the cast explicit.
template <class F>
PyCFunction as_method(F* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace lorv

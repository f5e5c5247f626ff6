// Making a class from a PyType_Spec, once per process.
#pragma once

#include "binding/pending_exception.hpp"
#include "support/result.hpp"

namespace lorv {

struct ClassDescription {
  const char* qualified_name;  // "builtins.SerialBus": CPython takes __module__ from it
  const char* name;            // "SerialBus"
  const char* doc;             // "Name(signature)\n--\n\n<doc text>"
  int basic_size;
  newfunc constructor;
  PyMethodDef* methods;  // closed by an all-zero entry
  destructor deallocator;
};

// Returns the type object (a new reference), or the error that stopped its
// creation.
Result<PyTypeObject*, PendingException> create_class(const ClassDescription& description);

}  // namespace lorv

namespace lorv {

// The type cell of a class: made on first use, kept for the process.
template <class State>
Result<PyTypeObject*, PendingException> class_type(const ClassDescription& description);

// What the module needs to register one class.
struct ClassRegistration {
  const char* name;
  Result<PyTypeObject*, PendingException> (*type)();
};

}  // namespace lorv

#include "binding/instance.hpp"

template <class State>
lorv::Result<PyTypeObject*, lorv::PendingException> lorv::class_type(
    const ClassDescription& description) {
  if (TypeCell<State>::type != nullptr) return TypeCell<State>::type;
  auto type = create_class(description);
  if (!type) return type;
  if (TypeCell<State>::type == nullptr) {
    TypeCell<State>::type = *type;
  } else {
    Py_DECREF(reinterpret_cast<PyObject*>(*type));
  }
  return TypeCell<State>::type;
}

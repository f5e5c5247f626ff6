// Making a class from a PyType_Spec, once per process.
#pragma once

#include "binding/pending_exception.hpp"

namespace lorv {

struct ClassDescription {
  const char* qualified_name;  // "builtins.SerialBus": CPython takes __module__ from it
  const char* name;            // "SerialBus"
  const char* doc;             // "Name(signature)\n--\n\n<doc text>"
  int basic_size;
  newfunc constructor;
  PyMethodDef* methods;  // closed by an all-zero entry
  destructor deallocator;
  // Where the type object is kept once made: filled once, under the GIL,
  // never emptied.
  PyTypeObject** type_cell;
};

// The class's type object, made at the first call and kept in its cell for
// the process (a borrowed reference); or the error that stopped its
// creation.
PyResult<PyTypeObject*> class_type(const ClassDescription& description);

}  // namespace lorv

#include "binding/class_builder.hpp"

#include <charconv>
#include <cstring>

namespace lorv {
namespace {

// Py_TPFLAGS_IMMUTABLETYPE: the type's attributes cannot be set or deleted,
// so no one can replace a class's __new__ and make instances that skip our
// constructor. CPython honours it from 3.10 on; the limited API of 3.8 that
// we build on does not name it, so it is set only where the running
// interpreter knows it.
constexpr unsigned long kImmutableType = 1UL << 8;

// The running interpreter's version, from its own version text ("3.10.13
// (main, ...)"), which Python code cannot change as it could sys.hexversion.
bool interpreter_knows_immutable_types() {
  static const bool knows = [] {
    const char* text = Py_GetVersion();
    const char* end = text + std::strlen(text);
    int major = 0, minor = 0;
    auto [dot, error] = std::from_chars(text, end, major);
    if (error != std::errc() || dot == end || *dot != '.') return false;
    if (std::from_chars(dot + 1, end, minor).ec != std::errc()) return false;
    return major > 3 || (major == 3 && minor >= 10);
  }();
  return knows;
}

}  // namespace

Result<PyTypeObject*, PendingException> create_class(const ClassDescription& d) {
  // The slots in a fixed order; the doc and the name are constant data that
  // outlive the type, which matters before 3.11, where CPython keeps a
  // pointer to the name instead of copying it.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(d.doc)},
      {Py_tp_new, reinterpret_cast<void*>(d.constructor)},
      {Py_tp_methods, d.methods},
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_dealloc, reinterpret_cast<void*>(d.deallocator)},
      {0, nullptr},
  };
  PyType_Spec type_spec = {
      d.qualified_name,
      d.basic_size,
      0,
      static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                (interpreter_knows_immutable_types() ? kImmutableType : 0)),
      slots,
  };
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return fail(PendingException::fetch_or_system_error());
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace lorv

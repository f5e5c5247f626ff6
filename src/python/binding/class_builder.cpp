#include "binding/class_builder.hpp"

namespace lorv {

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
      d.qualified_name, d.basic_size, 0, Py_TPFLAGS_DEFAULT, slots,
  };
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) return fail(PendingException::fetch_or_system_error());
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace lorv

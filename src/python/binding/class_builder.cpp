#include "binding/class_builder.hpp"

namespace lorv {
namespace {

PyResult<PyTypeObject*> create_class(const ClassDescription& d) {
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

}  // namespace

PyResult<PyTypeObject*> class_type(const ClassDescription& description) {
  PyTypeObject*& cell = *description.type_cell;
  if (cell != nullptr) return cell;
  auto type = create_class(description);
  if (!type) return type;
  // Making the type may run Python code (a metaclass, the garbage
  // collector), which may have made it meanwhile: the first one stays.
  if (cell == nullptr) {
    cell = *type;
  } else {
    Py_DECREF(reinterpret_cast<PyObject*>(*type));
  }
  return cell;
}

}  // namespace lorv

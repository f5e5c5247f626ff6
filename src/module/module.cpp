// lorv: serial ports, I2C peripherals and GPIO lines for Python on Linux.
//
//   import lorv
//   lorv.__all__ == ['SerialBus', 'I2CBus', 'GPIO']
//
//   lorv.SerialBus   a tty: open/close, read/write/flush/input_waiting
//   lorv.I2CBus      one address on an i2c-dev adapter: read/write
//   lorv.GPIO        one line of a GPIO chip: set_state/get_state
//
// Single-phase initialisation on the stable ABI. The module and its types
// live in process-wide cells: a process gets one module object only, so a
// second initialisation (after `del sys.modules["lorv"]`, or in a
// sub-interpreter) is refused instead of handing out types whose state
// another module object already owns.
#include "binding/boundary.hpp"
#include "binding/class_builder.hpp"
#include "bus/i2c/i2c_bus_class.hpp"
#include "bus/serial/serial_bus_class.hpp"
#include "gpio/gpio_class.hpp"

namespace lorv {
namespace {

PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT,
    "lorv",
    "An I/O device communication module written in C++.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;    // the one module of this process
PyObject* g_all_name = nullptr;  // interned "__all__"

PyObject* all_name() {
  if (g_all_name == nullptr) {
    g_all_name = PyUnicode_InternFromString("__all__");
    if (g_all_name == nullptr) python_api_failed();
  }
  return g_all_name;
}

// The module's __all__ list, made on first use.
Result<StrongRef, PendingException> all_list(PyObject* module) {
  StrongRef list = StrongRef::steal(PyObject_GetAttr(module, all_name()));
  if (list) return list;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return fail(PendingException::fetch_or_system_error());
  }
  PyErr_Clear();
  list = StrongRef::steal(PyList_New(0));
  if (!list) python_api_failed();
  if (PyObject_SetAttr(module, all_name(), list.get()) != 0) {
    return fail(PendingException::fetch_or_system_error());
  }
  return list;
}

PendingException class_creation_failed(const char* name, PendingException cause) {
  std::move(cause).raise();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  StrongRef cause_type = StrongRef::steal(type), cause_value = StrongRef::steal(value),
            cause_traceback = StrongRef::steal(traceback);
  if (cause_value && cause_traceback)
    PyException_SetTraceback(cause_value.get(), cause_traceback.get());

  StrongRef error = StrongRef::steal(PyObject_CallFunction(
      PyExc_RuntimeError, "s",
      (std::string("An error occurred while initializing class ") + name).c_str()));
  if (!error) python_api_failed();
  PyException_SetCause(error.get(), cause_value.release());
  return PendingException::fetched(StrongRef::borrow(PyExc_RuntimeError), std::move(error),
                                   StrongRef());
}

Result<Done, PendingException> register_class(PyObject* module, const ClassRegistration& entry) {
  auto type = entry.type();
  if (!type) return fail(class_creation_failed(entry.name, std::move(type.error())));
  StrongRef name = StrongRef::steal(PyUnicode_FromString(entry.name));
  if (!name) python_api_failed();
  auto all = all_list(module);
  if (!all) return fail(std::move(all.error()));
  if (PyList_Append(all->get(), name.get()) != 0) {
    PyErr_Print();
    panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(*type)) != 0) {
    return fail(PendingException::fetch_or_system_error());
  }
  return Done{};
}

PyResult initialise() {
  if (g_module != nullptr) {
    return fail(PendingException::described(PyExc_ImportError,
                                            "lorv is already initialized in this process: modules "
                                            "compiled for CPython 3.8 or older may "
                                            "only be initialized once per interpreter process"));
  }
  StrongRef module = StrongRef::steal(PyModule_Create2(&g_module_definition, PYTHON_ABI_VERSION));
  if (!module) return fail(PendingException::fetch_or_system_error());

  const ClassRegistration classes[] = {
      serial_bus_registration(),
      i2c_bus_registration(),
      gpio_registration(),
  };
  for (const ClassRegistration& entry : classes) {
    if (auto registered = register_class(module.get(), entry); !registered) {
      return fail(std::move(registered.error()));
    }
  }
  if (g_module == nullptr) {
    g_module = module.get();
    Py_INCREF(g_module);
  }
  return StrongRef::borrow(g_module);
}

}  // namespace
}  // namespace lorv

// The shared object hides every symbol by default. CPython's headers mark
// PyMODINIT_FUNC visible only from 3.9 on, so the init function says so
// itself: a build against 3.8's headers would otherwise export nothing.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_lorv();

PyMODINIT_FUNC PyInit_lorv() { return lorv::call_boundary(lorv::initialise); }

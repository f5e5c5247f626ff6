/*
 * Builds the two errors for an object that cannot serve as a class's instance: wrong type, or not
 * made by its constructor.
 */
#include "binding/instance.hpp"

#include <string>

#include "binding/convert.hpp"

namespace lorv {

PendingException not_an_instance(PyObject* object, const char* class_name) {
  return type_mismatch(object, class_name);
}

PendingException not_made_by_constructor(const char* class_name) {
  return runtime_error(std::string("Instance not initialized by the constructor of ") + class_name);
}

}  // namespace lorv

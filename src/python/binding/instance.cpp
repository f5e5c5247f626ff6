/*
 * Builds the wrong-class error through type_mismatch, returning it to the caller unraised.
 */
#include "binding/instance.hpp"

#include "binding/convert.hpp"

namespace lorv {

PendingException not_an_instance(PyObject* object, const char* class_name) {
  return type_mismatch(object, class_name);
}

}  // namespace lorv

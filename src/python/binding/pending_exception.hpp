// The error value of every operation, raised only at a call boundary.
//
// Two forms: *described*, a built-in exception type with its message, made
// without touching the interpreter (the class code builds these), and
// *fetched*, the type/value/traceback triple taken from the interpreter's
// error indicator after a C API call failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "binding/strong_ref.hpp"
#include "support/result.hpp"

namespace lorv {

class Panic;

class PendingException {
 public:
  // `type` is a built-in exception type or the panic type: both live as
  // long as the process, so a borrowed pointer is enough.
  static PendingException described(PyObject* type, std::string message);
  // A message already made as a Python str (for texts that embed str() of
  // an object).
  static PendingException described(PyObject* type, StrongRef message);
  static PendingException fetched(StrongRef type, StrongRef value, StrongRef traceback);
  static PendingException from_panic(const Panic& panic);

  // Takes the exception out of the error indicator. Empty when none is set.
  // A PanicError coming back from Python code resumes the panic instead.
  static std::optional<PendingException> fetch();
  // As `fetch`, but a missing exception becomes the SystemError that says so.
  static PendingException fetch_or_system_error();

  // Puts the exception into the error indicator; the references go with it.
  void raise() &&;

  // The prefix rule for a failed argument conversion: an exception of
  // exactly TypeError becomes a new TypeError "argument '<name>': <str(exc)>"
  // whose cause is set to the original's __cause__, None included, which
  // also sets __suppress_context__; any other type passes unchanged.
  [[nodiscard]] PendingException with_argument_prefix(std::string_view name) &&;

 private:
  struct Described {
    PyObject* type;
    std::string message;
    StrongRef message_object;
    bool as_tuple;  // the panic type takes its message inside a 1-tuple
  };
  struct Fetched {
    StrongRef type, value, traceback;
  };
  explicit PendingException(Described d) : form_(std::move(d)) {}
  explicit PendingException(Fetched f) : form_(std::move(f)) {}

  std::variant<Described, Fetched> form_;
};

// What every operation of the Python side returns: a value, or the
// exception to raise at the call boundary.
template <class T>
using PyResult = Result<T, PendingException>;

inline PendingException value_error(std::string message) {
  return PendingException::described(PyExc_ValueError, std::move(message));
}
inline PendingException type_error(std::string message) {
  return PendingException::described(PyExc_TypeError, std::move(message));
}
inline PendingException overflow_error(std::string message) {
  return PendingException::described(PyExc_OverflowError, std::move(message));
}
inline PendingException runtime_error(std::string message) {
  return PendingException::described(PyExc_RuntimeError, std::move(message));
}
inline PendingException no_exception_set() {
  return PendingException::described(PyExc_SystemError,
                                     "attempted to fetch exception but none was set");
}

}  // namespace lorv

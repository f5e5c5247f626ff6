/*
 * Carries a Python exception through C++ in one of two forms and sets it again later. A described
 * exception is a type plus a message, turned into a real exception when it is raised; a fetched
 * one owns the type, value and traceback taken from the interpreter's error indicator. Fetching
 * empties the indicator, and raising fills it and uses up the object. Panics cross here in both
 * directions: from_panic describes one as a PanicError, while a fetch that finds a PanicError
 * prints it and resumes the panic instead of returning.
 */
#include "binding/pending_exception.hpp"

#include <unistd.h>

#include "binding/panic.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {
namespace {

constexpr std::string_view kDefaultPanicMessage = "the native code of lorv panicked";
constexpr std::string_view kResumeBanner =
    "--- Resuming a panic after a PanicError was fetched from Python ---\n"
    "Python stack trace below:\n";

// Malformed bytes decode to U+FFFD, so a message that is not valid UTF-8 still gives a string
// object.
StrongRef make_str(std::string_view text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (s == nullptr) python_api_failed();
  return StrongRef::steal(s);
}

// str() of an exception value as UTF-8, or nothing when str() itself fails.
std::optional<std::string> str_of(PyObject* object) {
  StrongRef text = StrongRef::steal(run_python(PyObject_Str, object));
  if (!text) return std::nullopt;
  // The strict codec would reject lone surrogates; surrogatepass writes each as three bytes. On
  // failure the Python error stays set, and the caller has to clear it.
  StrongRef bytes =
      StrongRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "surrogatepass"));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

// The panic came back: tell the user where it went through Python, print
// that traceback, and unwind on.
[[noreturn]] void resume_fetched_panic(StrongRef type, StrongRef value, StrongRef traceback) {
  std::string message(kDefaultPanicMessage);
  bool have_message = false;
  if (value) {
    if (auto text = str_of(value.get())) {
      message = std::move(*text);
      have_message = true;
    } else {
      PyErr_Clear();
    }
  }
  // Covers both a missing value and a str() that failed.
  if (!have_message) message = "Unwrapped panic from Python code";
  (void)!::write(STDERR_FILENO, kResumeBanner.data(), kResumeBanner.size());
  // The text had to be read first, since the references are given away here. PyErr_PrintEx needs
  // the error set and clears it, so it is no longer pending when the panic unwinds.
  PyErr_Restore(type.release(), value.release(), traceback.release());
  run_python(PyErr_PrintEx, 0);
  resume_panic(std::move(message));
}

}  // namespace

// The type is kept as a bare pointer with no reference taken, so it must stay alive until raise().
PendingException PendingException::described(PyObject* type, std::string message) {
  return PendingException(Described{type, std::move(message), StrongRef(), false});
}

PendingException PendingException::described(PyObject* type, StrongRef message) {
  return PendingException(Described{type, std::string(), std::move(message), false});
}

PendingException PendingException::fetched(StrongRef type, StrongRef value, StrongRef traceback) {
  return PendingException(Fetched{std::move(type), std::move(value), std::move(traceback)});
}

PendingException PendingException::from_panic(const Panic& panic) {
  std::string message = panic.has_message() ? panic.message() : std::string(kDefaultPanicMessage);
  return PendingException(Described{panic_error_type(), std::move(message), StrongRef(), true});
}

std::optional<PendingException> PendingException::fetch() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Hands its references over to us and clears the indicator; a null type means that no exception
  // was set.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return std::nullopt;
  }
  StrongRef t = StrongRef::steal(type), v = StrongRef::steal(value),
            tb = StrongRef::steal(traceback);
  // Making the panic type here, at the first fetch, means a PanicError
  // raised by Python code is always recognised.
  PyObject* panic_type = panic_error_type();
  // Subclasses of the panic type match too.
  if (PyErr_GivenExceptionMatches(t.get(), panic_type)) {
    resume_fetched_panic(std::move(t), std::move(v), std::move(tb));
  }
  return PendingException(Fetched{std::move(t), std::move(v), std::move(tb)});
}

PendingException PendingException::fetch_or_system_error() {
  if (auto pending = fetch()) return std::move(*pending);
  return no_exception_set();
}

void PendingException::raise() && {
  if (auto* d = std::get_if<Described>(&form_)) {
    StrongRef message = d->message_object ? std::move(d->message_object) : make_str(d->message);
    if (d->as_tuple) {
      // A tuple value is unpacked into constructor arguments, so ("boom",) calls the type with
      // "boom" alone.
      StrongRef args = StrongRef::steal(run_python(PyTuple_Pack, 1, message.get()));
      if (!args) python_api_failed();
      run_python(PyErr_SetObject, d->type, args.get());
    } else {
      run_python(PyErr_SetObject, d->type, message.get());
    }
    return;
  }
  auto& f = std::get<Fetched>(form_);
  PyErr_Restore(f.type.release(), f.value.release(), f.traceback.release());
}

// Only an exact TypeError gets the prefix; other types, its subclasses included, pass through with
// their message unchanged. With the name "speed", the text "bad value" becomes "argument 'speed':
// bad value".
PendingException PendingException::with_argument_prefix(std::string_view name) && {
  std::string prefix = "argument '";
  prefix += name;
  prefix += "': ";

  if (auto* d = std::get_if<Described>(&form_)) {
    if (d->type != PyExc_TypeError) return std::move(*this);
    // Our own TypeErrors have no cause, so the prefixed one has none either.
    if (d->message_object) {
      StrongRef joined =
          StrongRef::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), d->message_object.get()));
      if (!joined) python_api_failed();
      d->message_object = std::move(joined);
    } else {
      d->message.insert(0, prefix);
    }
    return std::move(*this);
  }

  auto& f = std::get<Fetched>(form_);
  PyObject *type = f.type.release(), *value = f.value.release(), *traceback = f.traceback.release();
  // Normalizing may replace all three pointers, even the type if building the value fails.
  // Ownership is therefore given up before the call and taken back after it, and the type is
  // tested only then.
  run_python(PyErr_NormalizeException, &type, &value, &traceback);
  StrongRef t = StrongRef::steal(type), v = StrongRef::steal(value),
            tb = StrongRef::steal(traceback);
  if (t.get() != PyExc_TypeError || !v) {
    return PendingException(Fetched{std::move(t), std::move(v), std::move(tb)});
  }

  StrongRef text = StrongRef::steal(run_python(PyObject_Str, v.get()));
  if (!text) {
    // Reporting the failed str() also clears its error, so the calls below start with none set.
    run_python(PyErr_WriteUnraisable, v.get());
    text = StrongRef::steal(PyUnicode_FromString("<unprintable TypeError object>"));
    if (!text) python_api_failed();
  }
  StrongRef message = StrongRef::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
  if (!message) python_api_failed();
  StrongRef replacement = StrongRef::steal(
      run_python(PyObject_CallFunctionObjArgs, PyExc_TypeError, message.get(), nullptr));
  // If the constructor fails, its own exception is returned in place of the original.
  if (!replacement) return fetch_or_system_error();
  // The cause is set even when it is None, which also sets
  // __suppress_context__: the prefixed error stands for the original.
  PyException_SetCause(replacement.get(), PyException_GetCause(v.get()));
  StrongRef new_type = StrongRef::borrow(PyExc_TypeError);
  // The original traceback is not carried over.
  return PendingException(Fetched{std::move(new_type), std::move(replacement), StrongRef()});
}

}  // namespace lorv

/*
 * Reports a fatal condition in native code on standard error and then unwinds with a C++ Panic, or
 * aborts where unwinding must not go on. The report is written before the throw, so it appears
 * even if the exception is later caught. The Python exception type for panics is made on first use
 * and kept in a global, which relies on the GIL.
 */
#include "binding/panic.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "binding/thread_exit.hpp"

namespace lorv {
namespace {

constexpr const char* kPanicErrorDoc =
    "\n"
    "The exception raised when the native code of lorv, called from Python, panics.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

PyObject* g_panic_error_type = nullptr;

// Formats and writes in one call so that reports from two threads do not
// interleave within a line.
void write_stderr(const std::string& text) noexcept {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // A short write, say 100 of 250 bytes, goes round again for the other 150; an error or zero
    // return drops the rest.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void write_fault_report(std::string_view message, const std::source_location& where) noexcept {
  try {
    char name[64] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
      std::snprintf(name, sizeof name, "<unnamed>");
    }
    std::string report = "thread '";
    report += name;
    report += "' panicked at ";
    report += where.file_name();
    report += ':';
    report += std::to_string(where.line());
    report += ':';
    report += std::to_string(where.column());
    report += ":\n";
    report += message;
    report +=
        "\nnote: for a backtrace, run the program under gdb with 'catch throw' and 'bt' at the "
        "stop\n";
    write_stderr(report);
  } catch (...) {
    // Out of memory while reporting: the panic itself still goes on.
  }
}

// The report only reads the message, so it must come before the move into the exception.
void panic(std::string message, std::source_location where) {
  write_fault_report(message, where);
  throw Panic(std::move(message), true);
}

void panic_without_message(std::source_location where) {
  constexpr const char* kDefault = "the native code of lorv panicked";
  write_fault_report(kDefault, where);
  throw Panic(std::string(), false);
}

// Throws without a report, unlike panic(), so a panic already reported is not printed twice.
void resume_panic(std::string message) { throw Panic(std::move(message), true); }

void python_api_failed(std::source_location where) {
  run_python(PyErr_Print);
  panic("Python API call failed", where);
}

void abort_uncaught_panic(std::source_location where) noexcept {
  write_fault_report("uncaught panic at ffi boundary", where);
  std::abort();
}

// Call with the GIL held. The returned reference is borrowed: the global keeps the one from
// creation.
PyObject* panic_error_type() {
  if (g_panic_error_type != nullptr) return g_panic_error_type;
  PyObject* type = PyErr_NewExceptionWithDoc("native_runtime.PanicError", kPanicErrorDoc,
                                             PyExc_BaseException, nullptr);
  if (type == nullptr) {
    // Prints and clears the pending Python error before the C++ exception leaves.
    PyErr_Print();
    panic("Failed to initialize new exception type.");
  }
  // Only the thread holding the GIL gets here; a type made meanwhile by
  // another path would already be stored and wins.
  if (g_panic_error_type != nullptr) {
    Py_DECREF(type);
  } else {
    g_panic_error_type = type;
  }
  return g_panic_error_type;
}

}  // namespace lorv

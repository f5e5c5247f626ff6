// Panics: the unrecoverable internal faults of the native code.
//
// A panic is a C++ exception of exactly one type, `Panic`. It starts with a
// fault report on standard error, unwinds through the RAII owners of the
// abandoned frames (descriptors, references, the instance's borrow) and is
// caught by the nearest call boundary, which raises it into Python as
// `native_runtime.PanicError`. Nothing else is ever thrown on purpose.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "binding/python.hpp"

namespace lorv {

class Panic {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the fault report and throws. The location defaults to the caller's.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Continues a panic that came back from Python as a PanicError: no second
// fault report, the message is the one the exception carried.
[[noreturn]] void resume_panic(std::string message);

// An interpreter call that cannot fail in a sound process has failed: print
// what the interpreter says and panic with "Python API call failed".
[[noreturn]] void python_api_failed(std::source_location where = std::source_location::current());

// The fault report alone, as written when a panic starts.
void write_fault_report(std::string_view message, const std::source_location& where) noexcept;

// Last resort when a panic escapes a boundary's own handling.
[[noreturn]] void abort_uncaught_panic(
    std::source_location where = std::source_location::current()) noexcept;

// The process-wide `native_runtime.PanicError` type, made at its first need.
// A borrowed reference that lives as long as the process.
PyObject* panic_error_type();

}  // namespace lorv

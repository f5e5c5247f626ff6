// An operating-system error as it is shown to a user: either an errno value
// described by the C library, or a fixed message for a failure that the
// module detects before it reaches the kernel.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lorv {

// The failure of a device path with a zero byte inside: such a path cannot
// be handed to the kernel as a C string at all.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

class OsError {
 public:
  static OsError from_errno(int value);
  static OsError with_message(std::string message);

  // "<the C library's message> (os error N)" for an errno value, the message
  // alone for an error that carries its own.
  std::string text() const;

 private:
  OsError(std::optional<int> errno_value, std::string message)
      : errno_value_(errno_value), message_(std::move(message)) {}
  // An errno value, or else the error's own message. (Kept as two plain
  // fields: GCC 12 warns falsely about a moved std::variant<int, string>
  // in optimised sanitizer builds.)
  std::optional<int> errno_value_;
  std::string message_;
};

// The C library's message for `value`, from the reentrant XSI lookup,
// decoded as UTF-8 with invalid sequences replaced.
std::string c_library_message(int value);

}  // namespace lorv

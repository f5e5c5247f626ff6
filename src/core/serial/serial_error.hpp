// The error values of the serial port layer and the texts they are shown as.
//
// A serial failure is classified by cause into an I/O kind (the same
// coarse kinds a portable I/O library would use), and rendered in a
// debug-record form: the port layer's errors read like
//   Error { kind: Io(NotFound), description: "No such file or directory" }
// and a failed transfer reports only its kind:
//   SerialError { err: BrokenPipe }
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lorv {

enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  WouldBlock,
  TimedOut,
  Interrupted,
  Other,
};

// The kind's name, which is also its text: "NotFound", "BrokenPipe", ...
std::string_view io_kind_name(IoKind kind);

// The kind of a failure with this errno: the eleven errno values that name
// a cause of their own (ENOENT, EINTR, EAGAIN, EACCES, EADDRINUSE,
// EADDRNOTAVAIL, ECONNABORTED, ECONNRESET, ENOTCONN, ETIMEDOUT,
// ECONNREFUSED); every other value is Other.
IoKind io_kind_from_errno(int value);

struct SerialError {
  std::string description;
  std::optional<IoKind> io;  // nullopt: the kind is Unknown

  // Description from the errno catalogue (no name, no number); kind Io with
  // io_kind_from_errno for the eleven values that have one, else Unknown.
  static SerialError from_errno(int value);
  static SerialError unknown(std::string description);

  // Error { kind: Io(NotFound), description: "..." } or
  // Error { kind: Unknown, description: "..." }
  std::string record() const;
};

// SerialError { err: BrokenPipe }
std::string serial_kind_record(IoKind kind);

// `text` between double quotes, with a double quote or backslash escaped by
// a backslash and a line feed, carriage return or tab written as \n, \r, \t.
std::string quoted(std::string_view text);

}  // namespace lorv

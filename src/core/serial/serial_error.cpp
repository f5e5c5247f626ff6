/*
 * Turns errno values and failure kinds into the texts a serial error is shown as. Building and
 * rendering are separate steps: from_errno and unknown fill a SerialError with a description and
 * an optional kind, and record() later spells out both, passing the description through quoted().
 * One switch decides which errno has a kind; from_errno keeps its empty result, while
 * io_kind_from_errno turns that into Other. No state is kept between calls.
 */
#include "serial/serial_error.hpp"

#include <cerrno>

#include "errtext/errno_catalogue.hpp"

namespace lorv {

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::NotFound: return "NotFound";
    case IoKind::PermissionDenied: return "PermissionDenied";
    case IoKind::ConnectionRefused: return "ConnectionRefused";
    case IoKind::ConnectionReset: return "ConnectionReset";
    case IoKind::ConnectionAborted: return "ConnectionAborted";
    case IoKind::NotConnected: return "NotConnected";
    case IoKind::AddrInUse: return "AddrInUse";
    case IoKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoKind::BrokenPipe: return "BrokenPipe";
    case IoKind::WouldBlock: return "WouldBlock";
    case IoKind::TimedOut: return "TimedOut";
    case IoKind::Interrupted: return "Interrupted";
    case IoKind::Other: return "Other";
  }
  // Reached only by a value that is no enumerator, such as a cast integer. Without a default
  // label, the compiler can warn when a new kind has no case.
  return "Other";
}

namespace {

// The errno values that map to a kind of their own. EPIPE is deliberately
// absent: a hang-up is recognised from the poll events, and an errno of
// EPIPE (like EPERM, EBUSY, EIO, ...) carries no more specific kind.
std::optional<IoKind> specific_kind(int value) {
  switch (value) {
    case ENOENT: return IoKind::NotFound;
    case EINTR: return IoKind::Interrupted;
    // EWOULDBLOCK has the same value on Linux, so a second label for it would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case EACCES: return IoKind::PermissionDenied;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ENOTCONN: return IoKind::NotConnected;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    default: return std::nullopt;
  }
}

}  // namespace

IoKind io_kind_from_errno(int value) { return specific_kind(value).value_or(IoKind::Other); }

SerialError SerialError::from_errno(int value) {
  // ENOENT gives Io(NotFound); EBUSY leaves the kind empty, which record() shows as Unknown, not
  // as Io(Other).
  return SerialError{std::string(errno_entry(value).description), specific_kind(value)};
}

SerialError SerialError::unknown(std::string description) {
  return SerialError{std::move(description), std::nullopt};
}

std::string SerialError::record() const {
  std::string text = "Error { kind: ";
  if (io) {
    text.append("Io(").append(io_kind_name(*io)).append(")");
  } else {
    text.append("Unknown");
  }
  text.append(", description: ").append(quoted(description)).append(" }");
  return text;
}

std::string serial_kind_record(IoKind kind) {
  std::string text = "SerialError { err: ";
  text.append(io_kind_name(kind)).append(" }");
  return text;
}

std::string quoted(std::string_view text) {
  std::string out;
  // Two for the quotes. Each escape adds one more byte: a, line feed, b is 3 bytes in and 6 out.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lorv

// The texts that messages embed: OS error texts, serial error records,
// serial kind records and their quoting.
#include <cerrno>
#include <string>

#include "errtext/os_error.hpp"
#include "serial/serial_error.hpp"
#include "errtext/utf8_lossy.hpp"
#include "check.hpp"

namespace {

using lorv::IoKind;

TEST_CASE(os_error_text_is_the_c_library_message_and_the_number) {
  struct Row {
    int value;
    std::string_view text;
  };
  // The C library's words, not the catalogue's ("Try again" for 11).
  const Row rows[] = {
      {2, "No such file or directory (os error 2)"},
      {11, "Resource temporarily unavailable (os error 11)"},
      {25, "Inappropriate ioctl for device (os error 25)"},
      {4000, "Unknown error 4000 (os error 4000)"},
      {-1, "Unknown error -1 (os error -1)"},
  };
  for (const auto& row : rows) {
    const auto error = lorv::OsError::from_errno(row.value);
    CHECK_EQ(error.text(), std::string(row.text));
    CHECK_EQ(error.raw_errno(), std::optional<int>(row.value));
  }
}

TEST_CASE(os_error_with_a_message_shows_it_alone) {
  const auto error = lorv::OsError::with_message(std::string(lorv::kNulInPath));
  CHECK_EQ(error.text(), std::string("file name contained an unexpected NUL byte"));
  CHECK(!error.raw_errno().has_value());
}

TEST_CASE(utf8_lossy_replaces_each_maximal_ill_formed_subpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  const Row rows[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xC3", r},      // cut at the end
      {"\xE2\x82", r},  // one subpart, one replacement
      {"\xE2\x82"
       "A",
       r + "A"},                            // the next byte starts afresh
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xF0\x80\x80", r + r + r},          // overlong four-byte form
      {"\xED\xA0\x80", r + r + r},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"a\xFF"
       "b",
       "a" + r + "b"},
  };
  for (const auto& row : rows) CHECK_EQ(lorv::utf8_lossy(row.in), row.out);
}

TEST_CASE(io_kind_of_an_errno_follows_the_table) {
  struct Row {
    int value;
    IoKind kind;
    std::string_view name;
  };
  const Row rows[] = {
      {ENOENT, IoKind::NotFound, "NotFound"},
      {EINTR, IoKind::Interrupted, "Interrupted"},
      {EAGAIN, IoKind::WouldBlock, "WouldBlock"},
      {EACCES, IoKind::PermissionDenied, "PermissionDenied"},
      {EADDRINUSE, IoKind::AddrInUse, "AddrInUse"},
      {EADDRNOTAVAIL, IoKind::AddrNotAvailable, "AddrNotAvailable"},
      {ECONNABORTED, IoKind::ConnectionAborted, "ConnectionAborted"},
      {ECONNRESET, IoKind::ConnectionReset, "ConnectionReset"},
      {ENOTCONN, IoKind::NotConnected, "NotConnected"},
      {ETIMEDOUT, IoKind::TimedOut, "TimedOut"},
      {ECONNREFUSED, IoKind::ConnectionRefused, "ConnectionRefused"},
      // No kind of their own, however close the meaning.
      {EPERM, IoKind::Other, "Other"},
      {EPIPE, IoKind::Other, "Other"},
      {EBUSY, IoKind::Other, "Other"},
      {EIO, IoKind::Other, "Other"},
      {ENODEV, IoKind::Other, "Other"},
      {0, IoKind::Other, "Other"},
      {41, IoKind::Other, "Other"},
  };
  for (const auto& row : rows) {
    CHECK_EQ(lorv::io_kind_from_errno(row.value), row.kind);
    CHECK_EQ(lorv::io_kind_name(row.kind), row.name);
    CHECK_EQ(lorv::SerialError::from_errno(row.value).io_kind(), row.kind);
  }
  CHECK_EQ(lorv::io_kind_name(IoKind::BrokenPipe), std::string_view("BrokenPipe"));
}

TEST_CASE(serial_error_record_names_kind_and_description) {
  struct Row {
    int value;
    std::string_view record;
  };
  const Row rows[] = {
      {2, R"(Error { kind: Io(NotFound), description: "No such file or directory" })"},
      {13, R"(Error { kind: Io(PermissionDenied), description: "Permission denied" })"},
      {1, R"(Error { kind: Unknown, description: "Operation not permitted" })"},
      {16, R"(Error { kind: Unknown, description: "Device or resource busy" })"},
      {22, R"(Error { kind: Unknown, description: "Invalid argument" })"},
      {25, R"(Error { kind: Unknown, description: "Not a typewriter" })"},
      {11, R"(Error { kind: Io(WouldBlock), description: "Try again" })"},
      {58, R"(Error { kind: Unknown, description: "Unknown errno" })"},
  };
  for (const auto& row : rows) {
    CHECK_EQ(lorv::SerialError::from_errno(row.value).record(), std::string(row.record));
  }
  const auto unknown = lorv::SerialError::unknown("Settings did not apply correctly");
  CHECK_EQ(
      unknown.record(),
      std::string(R"(Error { kind: Unknown, description: "Settings did not apply correctly" })"));
  CHECK_EQ(unknown.io_kind(), IoKind::Other);
}

TEST_CASE(text_fields_escape_quotes_backslashes_and_line_controls) {
  CHECK_EQ(lorv::quoted("a\"b\\c\nd\re\tf"), std::string(R"("a\"b\\c\nd\re\tf")"));
  CHECK_EQ(lorv::quoted(""), std::string(R"("")"));
  CHECK_EQ(lorv::SerialError::unknown("say \"hi\"\n").record(),
           std::string(R"(Error { kind: Unknown, description: "say \"hi\"\n" })"));
}

TEST_CASE(serial_kind_record_shows_the_kind_alone) {
  CHECK_EQ(lorv::serial_kind_record(IoKind::BrokenPipe),
           std::string("SerialError { err: BrokenPipe }"));
  CHECK_EQ(lorv::serial_kind_record(IoKind::Other), std::string("SerialError { err: Other }"));
  CHECK_EQ(lorv::serial_kind_record(IoKind::PermissionDenied),
           std::string("SerialError { err: PermissionDenied }"));
}

}  // namespace

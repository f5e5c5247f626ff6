// The texts that messages embed: OS error texts, serial error records,
// serial kind records and their quoting.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "errtext/os_error.hpp"
#include "errtext/utf8_lossy.hpp"
#include "serial/serial_error.hpp"

namespace {

using lorv::IoKind;

// The wording is glibc's, including its form for numbers it does not know; the suffix repeats the
// number, so "Unknown error 4000" shows it twice.
TEST(ErrorTexts, OsErrorTextIsTheCLibraryMessageAndTheNumber) {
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
    EXPECT_EQ(lorv::OsError::from_errno(row.value).text(), std::string(row.text));
  }
}

// No errno lies behind this error, so no "(os error N)" suffix may follow the message.
TEST(ErrorTexts, OsErrorWithAMessageShowsItAlone) {
  const auto error = lorv::OsError::with_message(std::string(lorv::kNulInPath));
  EXPECT_EQ(error.text(), std::string("file name contained an unexpected NUL byte"));
}

TEST(ErrorTexts, Utf8LossyReplacesEachMaximalIllFormedSubpart) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in;
    std::string out;
  };
  // A subpart is the longest start of a valid sequence. E2 82 could still become a character, so
  // both bytes give one replacement. F0 must be followed by 90 to BF, so in F0 80 80 the lead
  // stands alone and each 80 is a stray: three replacements. ED A0 and F4 90 fail at the second
  // byte in the same way. Some literals are split because a hex escape would otherwise swallow the
  // letter after it.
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
  for (const auto& row : rows) EXPECT_EQ(lorv::utf8_lossy(row.in), row.out);
}

// Checks three views of each number: the kind, the kind's name and the start of the serial record.
TEST(ErrorTexts, IoKindOfAnErrnoFollowsTheTable) {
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
    // EPIPE maps to Other even though a BrokenPipe kind exists.
    EXPECT_EQ(lorv::io_kind_from_errno(row.value), row.kind);
    EXPECT_EQ(lorv::io_kind_name(row.kind), row.name);
    // The record shows the kind of the eleven, and Unknown for the rest.
    const std::string kind =
        row.kind == IoKind::Other ? "Unknown" : "Io(" + std::string(row.name) + ")";
    // Only the start is compared, because the description differs for each number; the next test
    // checks whole records.
    EXPECT_TRUE(lorv::SerialError::from_errno(row.value).record().starts_with(
        "Error { kind: " + kind + ", description: "))
        << lorv::SerialError::from_errno(row.value).record();
  }
  // None of the numbers above leads to this kind, so its name is checked directly.
  EXPECT_EQ(lorv::io_kind_name(IoKind::BrokenPipe), std::string_view("BrokenPipe"));
}

// The description is the catalogue's wording without the name, so 11 reads "Try again" here but
// "Resource temporarily unavailable" in an OS error. Number 58 has no entry and gets the fallback
// description.
TEST(ErrorTexts, SerialErrorRecordNamesKindAndDescription) {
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
    EXPECT_EQ(lorv::SerialError::from_errno(row.value).record(), std::string(row.record));
  }
  // An error made from a message alone has no errno; it keeps the caller's words and the kind
  // Unknown.
  const auto unknown = lorv::SerialError::unknown("Settings did not apply correctly");
  EXPECT_EQ(
      unknown.record(),
      std::string(R"(Error { kind: Unknown, description: "Settings did not apply correctly" })"));
}

// The inputs hold real control characters, while the raw strings expected hold a backslash and a
// letter. A newline thus becomes two characters, and a record stays on one line.
TEST(ErrorTexts, TextFieldsEscapeQuotesBackslashesAndLineControls) {
  EXPECT_EQ(lorv::quoted("a\"b\\c\nd\re\tf"), std::string(R"("a\"b\\c\nd\re\tf")"));
  // An empty text still gets its pair of quotes.
  EXPECT_EQ(lorv::quoted(""), std::string(R"("")"));
  EXPECT_EQ(lorv::SerialError::unknown("say \"hi\"\n").record(),
            std::string(R"(Error { kind: Unknown, description: "say \"hi\"\n" })"));
}

// Other is printed under its own name here, whereas the full error record shows the same kind as
// Unknown.
TEST(ErrorTexts, SerialKindRecordShowsTheKindAlone) {
  EXPECT_EQ(lorv::serial_kind_record(IoKind::BrokenPipe),
            std::string("SerialError { err: BrokenPipe }"));
  EXPECT_EQ(lorv::serial_kind_record(IoKind::Other), std::string("SerialError { err: Other }"));
  EXPECT_EQ(lorv::serial_kind_record(IoKind::PermissionDenied),
            std::string("SerialError { err: PermissionDenied }"));
}

}  // namespace

// A very small test runner: cases register themselves, checks record
// failures with the values seen, REQUIRE ends the case at once.
#pragma once

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace check {

using CaseFn = void (*)();
// Returns true only so that a static variable's initialiser can make the call.
bool add_case(const char* name, CaseFn fn);
// Charges the failure to the running case and returns, so the caller decides whether to go on.
void record_failure(const char* file, int line, const std::string& what);

// Thrown by REQUIRE to abandon the current case.
struct Abort {};

// The order of the branches matters: bool and the one-byte types are also streamable, and a stream
// would print the latter as characters. Here 'A' shows as 65.
template <class T>
std::string show(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<U, std::uint8_t> || std::is_same_v<U, char>) {
    return std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    std::string out = "\"";
    out.append(std::string_view(value));
    return out + "\"";
  } else if constexpr (std::is_enum_v<U>) {
    return "enum " + std::to_string(static_cast<long long>(value));
  } else if constexpr (requires(std::ostream & os) { os << value; }) {
    std::ostringstream os;
    os << value;
    return os.str();
  } else {
    // Keeps CHECK_EQ usable for types that can be compared but not printed.
    return "<value>";
  }
}

// An optional holding 7 shows as "some(7)", an empty one as "none".
template <class T>
std::string show(const std::optional<T>& value) {
  return value ? "some(" + show(*value) + ")" : "none";
}

}  // namespace check

// The second level lets macro arguments expand before ## pastes them.
#define CHECK_CONCAT_INNER(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT_INNER(a, b)

// Declares the function, registers it through a static's initialiser, then opens its definition,
// so the body follows the macro directly. Names must be unique within a source file.
#define TEST_CASE(name)                                                \
  static void name();                                                  \
  [[maybe_unused]] static const bool CHECK_CONCAT(name, _registered) = \
      ::check::add_case(#name, &name);                                 \
  static void name()

// The case carries on after a failure. The do/while makes the macro one statement, so it works in
// an unbraced if/else.
#define CHECK(expr)                                                               \
  do {                                                                            \
    if (!(expr)) ::check::record_failure(__FILE__, __LINE__, "CHECK(" #expr ")"); \
  } while (0)

// For conditions that later lines depend on, such as an optional holding a value before it is
// dereferenced.
#define REQUIRE(expr)                                                    \
  do {                                                                   \
    if (!(expr)) {                                                       \
      ::check::record_failure(__FILE__, __LINE__, "REQUIRE(" #expr ")"); \
      throw ::check::Abort{};                                            \
    }                                                                    \
  } while (0)

// Both arguments are bound to references first, so each is evaluated once even though a failure
// uses it again for the message.
#define CHECK_EQ(actual, expected)                                           \
  do {                                                                       \
    const auto& check_actual_ = (actual);                                    \
    const auto& check_expected_ = (expected);                                \
    if (!(check_actual_ == check_expected_)) {                               \
      ::check::record_failure(__FILE__, __LINE__,                            \
                              "CHECK_EQ(" #actual ", " #expected "): got " + \
                                  ::check::show(check_actual_) + ", want " + \
                                  ::check::show(check_expected_));           \
    }                                                                        \
  } while (0)

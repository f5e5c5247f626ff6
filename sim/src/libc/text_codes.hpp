// The character codes of the JSON readers of the library and of the
// launcher: a hexadecimal digit, a one-letter escape, and a character
// written as UTF-8 (what a \uXXXX escape, or a surrogate pair of them,
// stands for). Header-only: the launcher, which links nothing of the
// library, includes it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devsim {

// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number `digits` (hexadecimal, at most eight of them) stand for; false
// when one is no hexadecimal digit.
inline bool hex_number(std::string_view digits, uint32_t& out) {
  out = 0;
  for (const char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    out = (out << 4) | static_cast<uint32_t>(d);
  }
  return true;
}

// The character a one-letter escape of JSON text stands for (the letter
// after the backslash: \" \\ \/ \b \f \n \r \t), or -1 (\u, or no escape).
inline int json_escaped(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// Appends `code_point` (at most U+10FFFF, no surrogate: the callers have
// refused those) to `out` in its shortest form.
inline void append_utf8(std::string& out, uint32_t code_point) {
  const auto put = [&out](uint32_t byte) { out += static_cast<char>(byte); };
  if (code_point < 0x80) {
    put(code_point);
  } else if (code_point < 0x800) {
    put(0xC0 | (code_point >> 6));
    put(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    put(0xE0 | (code_point >> 12));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  } else {
    put(0xF0 | (code_point >> 18));
    put(0x80 | ((code_point >> 12) & 0x3F));
    put(0x80 | ((code_point >> 6) & 0x3F));
    put(0x80 | (code_point & 0x3F));
  }
}

}  // namespace devsim

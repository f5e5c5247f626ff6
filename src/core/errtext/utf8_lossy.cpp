#include "errtext/utf8_lossy.hpp"

#include <cstddef>
#include <cstdint>

namespace lorv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The range the byte after a lead byte must fall in; the bytes after that
// are plain continuation bytes 0x80..0xBF. The narrower second ranges keep
// out overlong forms (E0, F0), UTF-16 surrogates (ED) and code points above
// U+10FFFF (F4).
struct LeadRule {
  std::size_t length;  // 0: the byte cannot start a sequence
  std::uint8_t second_low;
  std::uint8_t second_high;
};

constexpr LeadRule rule_for(std::uint8_t lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const LeadRule rule = rule_for(static_cast<std::uint8_t>(bytes[i]));
    if (rule.length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Count how many bytes of the sequence are well formed so far.
    std::size_t good = 1;
    while (good < rule.length && i + good < bytes.size()) {
      const auto b = static_cast<std::uint8_t>(bytes[i + good]);
      const std::uint8_t low = good == 1 ? rule.second_low : 0x80;
      const std::uint8_t high = good == 1 ? rule.second_high : 0xBF;
      if (b < low || b > high) break;
      ++good;
    }
    if (good == rule.length) {
      out.append(bytes.substr(i, good));
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

}  // namespace lorv

// Text put together at compile time and kept as constant data, for the
// strings CPython keeps a pointer to (type names, doc strings).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace lorv {

// `Spelling::spell(sink)` calls sink.put() with the pieces in order; it
// runs twice at compile time, once to measure and once to write.
template <class Spelling>
class StaticText {
  struct Measure {
    size_t size = 0;
    constexpr void put(std::string_view text) { size += text.size(); }
  };
  struct Write {
    char* out;
    constexpr void put(std::string_view text) { out = std::copy(text.begin(), text.end(), out); }
  };
  static constexpr size_t kSize = [] {
    Measure measure;
    Spelling::spell(measure);
    return measure.size;
  }();
  static constexpr std::array<char, kSize + 1> kChars = [] {
    std::array<char, kSize + 1> chars{};
    Write sink{chars.data()};
    Spelling::spell(sink);
    return chars;
  }();

 public:
  static constexpr const char* c_str() noexcept { return kChars.data(); }
};

}  // namespace lorv

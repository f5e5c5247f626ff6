/*
 * Reads a text into a Json tree by recursive descent, in one pass. The parsing methods share one
 * cursor, i_: value() chooses by the first character, and object() and array() come back to it
 * through entries() for what they hold. A false from them ends the whole read and leaves the
 * cursor and a half-filled value behind, which document() drops. Only literal() may fail
 * harmlessly, as it moves the cursor on a match alone.
 */
#include "json_text.hpp"

#include <limits>

#include "text_codes.hpp"

namespace devsim::launch {

// A linear search, which object() also runs for each new key. The pointer is into `members`, so it
// holds only until that vector changes.
const Json* Json::find(std::string_view key) const {
  for (const auto& [name, value] : members)
    if (name == key) return &value;
  return nullptr;
}

namespace {

class Reader {
 public:
  // The text is viewed, not copied, so it must outlive the reader; the tree owns its strings.
  Reader(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

  std::optional<Json> document() {
    Json v;
    if (!value(v, 0)) return std::nullopt;
    space();
    // Only white space may follow the value: `{} x` is refused.
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
  int max_depth_;

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(Json& v, int depth) {
    space();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{' || c == '[') {
      // `depth` counts the containers already open, which bounds the recursion and so the stack.
      // With max_depth 1, `[1]` is taken and `[[1]]` refused.
      if (depth + 1 > max_depth_) return false;
      return c == '{' ? object(v, depth + 1) : array(v, depth + 1);
    }
    if (c == '"') {
      v.kind = Json::Kind::string;
      return string(v.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return integer(v);
    if (literal("true")) {
      v.kind = Json::Kind::boolean;
      v.flag = true;
      return true;
    }
    if (literal("false")) {
      v.kind = Json::Kind::boolean;
      return true;
    }
    // Nothing to set: each caller passes a fresh Json, whose kind is null already.
    if (literal("null")) return true;
    return false;
  }

  // What an object or a list holds, from its opening to `close`: the
  // members or items, each read by `entry`, between commas.
  template <class Entry>
  bool entries(char close, Entry entry) {
    ++i_;
    space();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return true;
    }
    for (;;) {
      if (!entry()) return false;
      space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == close) {
        ++i_;
        return true;
      }
      // Past a comma another entry must come, so `[1,]` fails in entry().
      if (s_[i_++] != ',') return false;
    }
  }

  bool object(Json& v, int depth) {
    v.kind = Json::Kind::object;
    return entries('}', [&] {
      space();
      std::string key;
      if (i_ >= s_.size() || s_[i_] != '"' || !string(key)) return false;
      if (v.find(key)) return false;  // a key given twice
      space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      Json member;
      if (!value(member, depth)) return false;
      v.members.emplace_back(std::move(key), std::move(member));
      return true;
    });
  }

  bool array(Json& v, int depth) {
    v.kind = Json::Kind::array;
    return entries(']', [&] {
      Json item;
      if (!value(item, depth)) return false;
      v.items.push_back(std::move(item));
      return true;
    });
  }

  // An integer without fraction or exponent that fits 64 bits.
  bool integer(Json& v) {
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') return false;
    // No leading zeros: `0` and `-0` are taken, `01` is not.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') return false;
    uint64_t n = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(s_[i_++] - '0');
      // Checked before the multiplication, since unsigned overflow would wrap silently and pass
      // for a small number.
      if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      n = n * 10 + digit;
    }
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    // The bound is on the magnitude, so the negation below cannot overflow; -9223372036854775808
    // is refused with the rest.
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    v.kind = Json::Kind::integer;
    v.number = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
    return true;
  }

  bool hex4(uint32_t& out) {
    if (i_ + 4 > s_.size() || !hex_number(s_.substr(i_, 4), out)) return false;
    i_ += 4;
    return true;
  }

  // One UTF-8 character as Python's strict decoder takes it: the shortest
  // form, no surrogate, at most U+10FFFF.
  bool utf8(std::string& out) {
    const auto b0 = static_cast<unsigned char>(s_[i_]);
    int more;
    uint32_t cp;
    // C0 and C1 could only begin overlong forms, so two-byte characters need no check of their own
    // below. E2 82 AC starts with cp 2, then becomes 0x82 and 0x20AC.
    if (b0 >= 0xC2 && b0 <= 0xDF) more = 1, cp = b0 & 0x1F;
    else if (b0 >= 0xE0 && b0 <= 0xEF) more = 2, cp = b0 & 0x0F;
    else if (b0 >= 0xF0 && b0 <= 0xF4) more = 3, cp = b0 & 0x07;
    else return false;
    if (i_ + 1 + static_cast<size_t>(more) > s_.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(s_[i_ + static_cast<size_t>(k)]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms and values beyond Unicode: E0 80 80 gives 0, F4 90 80 80 gives 0x110000.
    if ((more == 2 && cp < 0x800) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    out.append(s_.substr(i_, 1 + static_cast<size_t>(more)));
    i_ += 1 + static_cast<size_t>(more);
    return true;
  }

  // Starts on the opening quote and ends past the closing one. It appends, so `out` must come in
  // empty.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (i_ >= s_.size()) return false;
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (const int plain = json_escaped(e); plain >= 0) {
        out += static_cast<char>(plain);
        continue;
      }
      if (e != 'u') return false;
      uint32_t cp;
      if (!hex4(cp) || cp == 0) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low;
        if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
    }
  }
};

}  // namespace

std::optional<Json> read_json(std::string_view text, int max_depth) { return Reader(text, max_depth).document(); }

}  // namespace devsim::launch

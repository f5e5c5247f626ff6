/*
 * Puts recorded results back into the caller's memory, the reverse of decode_ioctl_output, so that
 * a replayed request looks as if the kernel had answered it. The recorded fields arrive as JSON
 * text, which JsonReader turns into a tree of Json values; a function for each structure then
 * fetches its members by name and checks their kind, range and length. The first mismatch ends the
 * work with a Refusal that names the field. Values are checked or assembled aside before the
 * caller's structure is written, so a refusal leaves it as it was. New output fields must be added
 * here and in the decoder under the same key.
 */
#include "request_encode.hpp"

// The kernel's own structures, as in request_decode.cpp: this file must not
// see the C library's <termios.h>.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "request_decode.hpp"
#include "termios_fields.hpp"
#include "text_codes.hpp"

namespace devsim {

namespace {

// --- the recorded fields: a JSON object as the replay process sends it -----
//
// A small strict reader of its own, since the library is preloaded into
// every process and built without exceptions or a C++ runtime of the
// program's: it takes what the log writes (integers, text, null, booleans,
// lists and objects) and refuses the rest, and nothing in it recurses
// deeper than kMaxDepth.

struct Json {
  enum class Kind : uint8_t { kNull, kBool, kInt, kText, kList, kObject };
  // Tells which of the members below hold the value; the others stay at their defaults.
  Kind kind = Kind::kNull;
  bool negative = false;  // kInt: the sign and the magnitude
  // Also holds 1 for the boolean true. Sign and magnitude are kept apart so that a full 64-bit
  // line mask and a negative descriptor or value both fit without loss.
  uint64_t magnitude = 0;
  std::string text;
  std::vector<Json> items;
  // Kept in the order of the text, duplicates included.
  std::vector<std::pair<std::string, Json>> members;

  // A linear search, which is enough for the few fields of a request. The first of two equal keys
  // wins, and a value that is no object has no members and gives null. The pointer is good as long
  // as this Json is neither changed nor destroyed.
  const Json* member(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
};

// The words are chosen to follow "is" in a refusal, as in "is a list, not a number".
const char* kind_name(Json::Kind k) {
  switch (k) {
    case Json::Kind::kNull: return "null";
    case Json::Kind::kBool: return "a boolean";
    case Json::Kind::kInt: return "a number";
    case Json::Kind::kText: return "text";
    case Json::Kind::kList: return "a list";
    case Json::Kind::kObject: return "an object";
  }
  return "?";
}

// The outermost value has depth 0, so nine nested lists are accepted and a value inside the ninth
// is refused. The log's own fields need depth 3: the object, a list, an object in it, and its
// value.
constexpr int kMaxDepth = 8;

// A single forward pass over text that it does not own, which must outlive the reader. Each
// parsing step starts with p_ on the first character of its item and leaves it just past the last.
// After a failure both p_ and the output are half done, so the caller has to throw them away.
class JsonReader {
 public:
  explicit JsonReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  // Anything but white space after the value is refused, so two objects in a row do not pass as
  // one.
  bool whole(Json& out) {
    if (!value(out, 0)) return false;
    space();
    return p_ == end_;
  }

 private:
  const char* p_;
  const char* end_;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool literal(std::string_view word) {
    // The length is compared first, so that the view never reaches past end_.
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (depth > kMaxDepth) return false;
    space();
    // From here on there is a character at p_, which number() and string() rely on.
    if (p_ == end_) return false;
    switch (*p_) {
      case 'n': out.kind = Json::Kind::kNull; return literal("null");
      case 't': out.kind = Json::Kind::kBool; out.magnitude = 1; return literal("true");
      // The magnitude stays 0, which is how false differs from true.
      case 'f': out.kind = Json::Kind::kBool; return literal("false");
      case '"': out.kind = Json::Kind::kText; return string(out.text);
      case '[': {
        ++p_;
        out.kind = Json::Kind::kList;
        space();
        // An empty list is settled before the loop, which expects a value at every turn. That is
        // also why "[1,]" is refused: after the comma the bracket is taken for a number without
        // digits.
        if (p_ < end_ && *p_ == ']') return ++p_, true;
        while (true) {
          // The element is parsed in place. The recursive call grows only the vectors of that
          // element, so the reference from back() stays valid.
          out.items.emplace_back();
          if (!value(out.items.back(), depth + 1)) return false;
          space();
          if (p_ == end_) return false;
          if (*p_ == ']') return ++p_, true;
          if (*p_++ != ',') return false;
        }
      }
      case '{': {
        ++p_;
        out.kind = Json::Kind::kObject;
        space();
        if (p_ < end_ && *p_ == '}') return ++p_, true;
        while (true) {
          space();
          std::string key;
          // A key must be a quoted string, which also refuses a comma before the closing brace.
          if (p_ == end_ || *p_ != '"' || !string(key)) return false;
          space();
          if (p_ == end_ || *p_++ != ':') return false;
          out.members.emplace_back(std::move(key), Json{});
          if (!value(out.members.back().second, depth + 1)) return false;
          space();
          if (p_ == end_) return false;
          if (*p_ == '}') return ++p_, true;
          if (*p_++ != ',') return false;
        }
      }
      // Any other character is tried as a number and refused there for having no digits.
      default: return number(out);
    }
  }

  // An integer; a fraction or an exponent is no field of the kernel's.
  bool number(Json& out) {
    out.kind = Json::Kind::kInt;
    if (*p_ == '-') out.negative = true, ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      const uint64_t d = static_cast<uint64_t>(*p_ - '0');
      // Tested before multiplying, since the product would wrap silently. With 1844674407370955161
      // read so far, a next digit of 5 gives exactly the largest 64-bit number and passes; a 6 is
      // refused.
      if (out.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      out.magnitude = out.magnitude * 10 + d;
      ++p_;
    }
    // Catches a lone minus sign as well as text that is no number.
    if (p_ == digits) return false;
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool hex4(uint32_t& u) {
    // Moves p_ only when all four digits are there and valid.
    if (end_ - p_ < 4 || !hex_number(std::string_view(p_, 4), u)) return false;
    p_ += 4;
    return true;
  }

  // A string; \udc80..\udcff stand for the bytes 0x80..0xff that were not
  // UTF-8 (as Python's surrogateescape writes them).
  bool string(std::string& out) {
    // Steps over the opening quote, which both callers have already seen.
    ++p_;
    while (p_ < end_) {
      const char c = *p_++;
      if (c == '"') return true;
      // JSON wants control characters escaped. The comparison is unsigned so that bytes of 0x80
      // and above, the parts of UTF-8 characters, are not taken for negative ones.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ == end_) return false;
      const char e = *p_++;
      if (const int plain = json_escaped(e); plain >= 0) {
        out += static_cast<char>(plain);
        continue;
      }
      uint32_t u;
      if (e != 'u' || !hex4(u)) return false;
      if (u >= 0xDC80 && u <= 0xDCFF) {
        out += static_cast<char>(u - 0xDC00);
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        uint32_t low;
        // A high surrogate has no meaning alone, so its partner must follow at once.
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        // A low surrogate with no high one before it, and outside the range that stands for raw
        // bytes.
        return false;
      } else {
        append_utf8(out, u);
      }
    }
    // The text ended before the closing quote.
    return false;
  }
};

// --- fields, checked -------------------------------------------------------

using std::unexpected;

// Builds the path that a refusal shows: "msgs[1]" and "buf" give "msgs[1].buf", and an empty
// prefix gives the key alone.
std::string named(std::string_view prefix, std::string_view key) {
  std::string n(prefix);
  if (!n.empty()) n += '.';
  return n += key;
}

std::string indexed(std::string_view name, size_t i) {
  return std::string(name) + "[" + std::to_string(i) + "]";
}

// Fetches a member that has to exist. The pointer leads into obj, so the parsed tree must outlive
// it. The refusal for a non-object names the prefix, as it is the enclosing value that is wrong;
// parse() has already made sure of this for the top level.
std::expected<const Json*, Refusal> need(const Json& obj, std::string_view prefix, std::string_view key) {
  const std::string name = named(prefix, key);
  if (obj.kind != Json::Kind::kObject) return unexpected(Refusal{std::string(prefix), "is not an object"});
  const Json* v = obj.member(key);
  if (!v) return unexpected(Refusal{name, "is missing"});
  return v;
}

std::expected<uint64_t, Refusal> unsigned_of(const Json& v, const std::string& name, uint64_t max) {
  if (v.kind != Json::Kind::kInt) return unexpected(Refusal{name, std::string("is ") + kind_name(v.kind) + ", not a number"});
  // Minus zero passes as 0; any other negative number is refused.
  if (v.negative && v.magnitude)
    return unexpected(Refusal{name, "is -" + std::to_string(v.magnitude) + ", out of 0.." + std::to_string(max)});
  if (v.magnitude > max)
    return unexpected(Refusal{name, "is " + std::to_string(v.magnitude) + ", out of 0.." + std::to_string(max)});
  return v.magnitude;
}

// The range comes from the type of the target: a one-byte c_line takes 0..255, a 32-bit flag word
// up to 4294967295. The target is written only after every check has passed.
template <class T>
Encoded put_unsigned(const Json& obj, std::string_view prefix, std::string_view key, T& to) {
  static_assert(std::is_unsigned_v<T>);
  auto v = need(obj, prefix, key);
  if (!v) return unexpected(v.error());
  auto n = unsigned_of(**v, named(prefix, key), std::numeric_limits<T>::max());
  if (!n) return unexpected(n.error());
  to = static_cast<T>(*n);
  return {};
}

Encoded put_int(const Json& obj, std::string_view key, int& to) {
  auto v = need(obj, "", key);
  if (!v) return unexpected(v.error());
  const Json& j = **v;
  const std::string name(key);
  if (j.kind != Json::Kind::kInt) return unexpected(Refusal{name, std::string("is ") + kind_name(j.kind) + ", not a number"});
  // The negative side reaches one further: -2147483648 fits an int, 2147483648 does not.
  const uint64_t limit = j.negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (j.magnitude > limit)
    return unexpected(Refusal{name, std::string("is ") + (j.negative ? "-" : "") + std::to_string(j.magnitude) +
                                        ", out of -2147483648..2147483647"});
  // Negated as a 64-bit number, because the magnitude 2147483648 does not fit an int before the
  // sign is applied.
  to = j.negative ? static_cast<int>(-static_cast<int64_t>(j.magnitude)) : static_cast<int>(j.magnitude);
  return {};
}

// Bytes, as hexadecimal text.
std::expected<std::vector<uint8_t>, Refusal> bytes_of(const Json& v, const std::string& name) {
  if (v.kind != Json::Kind::kText)
    return unexpected(Refusal{name, std::string("is ") + kind_name(v.kind) + ", not bytes as hexadecimal text"});
  // Digits are read in pairs below, so an odd count would leave half a byte. Empty text passes and
  // gives no bytes.
  if (v.text.size() % 2) return unexpected(Refusal{name, "has an odd number of hexadecimal digits"});
  std::vector<uint8_t> out(v.text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(v.text[2 * i]), lo = hex_digit(v.text[2 * i + 1]);
    if (hi < 0 || lo < 0) return unexpected(Refusal{name, "is not hexadecimal text"});
    // The first digit is the high half: "1f" gives 1 << 4 | 15, which is 31.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Bytes of one fixed length. room is the middle of the refusal's sentence: with "the message
// reads" it becomes "has 3 bytes where the message reads 4".
std::expected<std::vector<uint8_t>, Refusal> need_bytes(const Json& obj, std::string_view prefix,
                                                        std::string_view key, size_t exactly,
                                                        const char* room) {
  auto v = need(obj, prefix, key);
  if (!v) return unexpected(v.error());
  const std::string name = named(prefix, key);
  auto b = bytes_of(**v, name);
  if (!b) return b;
  if (b->size() != exactly)
    return unexpected(Refusal{name, "has " + std::to_string(b->size()) + " bytes where " + room + " " +
                                        std::to_string(exactly)});
  return b;
}

// Text into a char array the kernel always ends with a zero byte.
template <size_t N>
Encoded put_text(const Json& obj, std::string_view prefix, std::string_view key, char (&to)[N]) {
  auto v = need(obj, prefix, key);
  if (!v) return unexpected(v.error());
  const std::string name = named(prefix, key);
  if ((*v)->kind != Json::Kind::kText)
    return unexpected(Refusal{name, std::string("is ") + kind_name((*v)->kind) + ", not text"});
  const std::string& s = (*v)->text;
  // N is the size of the array itself, so an array of 32 takes 31 bytes of text and keeps one for
  // the zero. Bytes are counted, not characters.
  if (s.size() >= N)
    return unexpected(Refusal{name, "has " + std::to_string(s.size()) + " bytes, more than the " +
                                        std::to_string(N - 1) + " that fit"});
  // A reader of the C string would stop there and lose the rest.
  if (s.find('\0') != std::string::npos) return unexpected(Refusal{name, "holds a zero byte"});
  // Clears the whole array first, so that no old text remains behind a shorter one.
  std::memset(to, 0, N);
  std::memcpy(to, s.data(), s.size());
  return {};
}

// The limit matters to the callers, which use the list's positions as indexes into arrays of fixed
// size.
std::expected<const Json*, Refusal> need_list(const Json& obj, std::string_view key, size_t at_most) {
  auto v = need(obj, "", key);
  if (!v) return v;
  const std::string name(key);
  if ((*v)->kind != Json::Kind::kList)
    return unexpected(Refusal{name, std::string("is ") + kind_name((*v)->kind) + ", not a list"});
  if ((*v)->items.size() > at_most)
    return unexpected(Refusal{name, "has " + std::to_string((*v)->items.size()) + " entries, more than the " +
                                        std::to_string(at_most) + " that fit"});
  return v;
}

// Leaves the enclosing function with the refusal when expr failed, so that function must itself
// return an expected with a Refusal as its error. The do-while makes it a single statement, which
// lets it stand as the body of a loop.
#define DEVSIM_TRY(expr)             \
  do {                               \
    if (auto r_ = (expr); !r_)       \
      return unexpected(r_.error()); \
  } while (0)

// --- the structures ----------------------------------------------------------

// The read messages of a transfer, in order, get the recorded bytes: each
// exactly the message's length.
Encoded rdwr(const Json& o, i2c_rdwr_ioctl_data& set) {
  // The decoder logs no messages in these cases, so there is nothing to put back.
  if (!set.msgs || set.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return {};
  auto list = need_list(o, "msgs", set.nmsgs);
  if (!list) return unexpected(list.error());
  const std::vector<Json>& msgs = (*list)->items;
  // need_list has refused a longer list; this catches a shorter one, which would leave messages
  // without an entry.
  if (msgs.size() != set.nmsgs)
    return unexpected(Refusal{"msgs", "has " + std::to_string(msgs.size()) + " entries where the transfer has " +
                                          std::to_string(set.nmsgs)});
  // All messages are checked and their bytes gathered here before any buffer is written, so a bad
  // third message does not leave the first two filled in.
  std::vector<std::vector<uint8_t>> read(set.nmsgs);
  for (size_t i = 0; i < set.nmsgs; ++i) {
    const i2c_msg& m = set.msgs[i];
    // A write message is the caller's own data, so its recorded bytes are neither compared nor
    // copied.
    if (!(m.flags & I2C_M_RD)) continue;
    // A buf recorded as null, as for a read that failed, is refused here because it is not text.
    auto b = need_bytes(msgs[i], indexed("msgs", i), "buf", m.len, "the message reads");
    if (!b) return unexpected(b.error());
    read[i] = std::move(*b);
  }
  for (size_t i = 0; i < set.nmsgs; ++i)
    if (!read[i].empty()) std::memcpy(set.msgs[i].buf, read[i].data(), read[i].size());
  return {};
}

Encoded smbus(const Json& o, i2c_smbus_ioctl_data& s) {
  // The size follows from the caller's transaction, not from the recording: a word read wants
  // exactly 2 bytes, a block read the whole 34.
  const size_t n = smbus_reply_size(s);
  if (!n) return {};
  auto b = need_bytes(o, "", "reply", n, "the transaction hands back");
  if (!b) return unexpected(b.error());
  // The members of the union share one address, so a single copy serves the byte, the word and the
  // block.
  std::memcpy(s.data, b->data(), n);
  return {};
}

Encoded chip_info(const Json& o, gpiochip_info& c) {
  gpiochip_info out{};
  DEVSIM_TRY(put_text(o, "", "name", out.name));
  DEVSIM_TRY(put_text(o, "", "label", out.label));
  DEVSIM_TRY(put_unsigned(o, "", "lines", out.lines));
  c = out;
  return {};
}

Encoded line_info(const Json& o, gpioline_info& l) {
  gpioline_info out{};
  // The offset is the caller's input and is not among the recorded outputs; without this line the
  // assignment below would reset it to 0.
  out.line_offset = l.line_offset;
  DEVSIM_TRY(put_unsigned(o, "", "flags", out.flags));
  DEVSIM_TRY(put_text(o, "", "name", out.name));
  DEVSIM_TRY(put_text(o, "", "consumer", out.consumer));
  l = out;
  return {};
}

Encoded handle_values(const Json& o, gpiohandle_data& d) {
  auto list = need_list(o, "values", GPIOHANDLES_MAX);
  if (!list) return unexpected(list.error());
  gpiohandle_data out{};
  for (size_t i = 0; i < (*list)->items.size(); ++i) {
    // A line value is one byte in this structure, so anything up to 255 is accepted, not just 0
    // and 1. Lines beyond the end of a shorter list stay 0.
    auto n = unsigned_of((*list)->items[i], indexed("values", i), 0xFF);
    if (!n) return unexpected(n.error());
    out.values[i] = static_cast<uint8_t>(*n);
  }
  d = out;
  return {};
}

// The id is read first because it decides which member of the union to fill. An unknown id is
// refused, since there would be no telling what its value means.
Encoded attribute(const Json& a, const std::string& name, gpio_v2_line_attribute& to) {
  DEVSIM_TRY(put_unsigned(a, name, "id", to.id));
  switch (to.id) {
    case GPIO_V2_LINE_ATTR_ID_FLAGS: return put_unsigned(a, name, "flags", to.flags);
    case GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES: return put_unsigned(a, name, "values", to.values);
    case GPIO_V2_LINE_ATTR_ID_DEBOUNCE: return put_unsigned(a, name, "debounce_period_us", to.debounce_period_us);
    default:
      return unexpected(Refusal{named(name, "id"), "is " + std::to_string(to.id) + ", no attribute of a line"});
  }
}

// The kernel clears the whole structure but the offset asked for.
Encoded line_info_v2(const Json& o, gpio_v2_line_info& l) {
  gpio_v2_line_info out{};
  out.offset = l.offset;
  DEVSIM_TRY(put_text(o, "", "name", out.name));
  DEVSIM_TRY(put_text(o, "", "consumer", out.consumer));
  DEVSIM_TRY(put_unsigned(o, "", "flags", out.flags));
  auto list = need_list(o, "attrs", GPIO_V2_LINE_NUM_ATTRS_MAX);
  if (!list) return unexpected(list.error());
  const std::vector<Json>& attrs = (*list)->items;
  // need_list has limited the list to the size of out.attrs, so i stays within the array.
  for (size_t i = 0; i < attrs.size(); ++i) DEVSIM_TRY(attribute(attrs[i], indexed("attrs", i), out.attrs[i]));
  // The decoder logs no count for line information, so it is taken from the list.
  out.num_attrs = static_cast<uint32_t>(attrs.size());
  l = out;
  return {};
}

// A speed the struct termios only implies (by the code in c_cflag): a
// number or, for a rate of no code, null.
Encoded implied_speed(const Json& o, std::string_view key) {
  // The number is checked but not stored, as c_cflag already carries the rate. A recording without
  // the field is accepted too.
  const Json* v = o.member(key);
  if (!v || v->kind == Json::Kind::kNull) return {};
  auto n = unsigned_of(*v, std::string(key), std::numeric_limits<uint32_t>::max());
  if (!n) return unexpected(n.error());
  return {};
}

template <class T>
Encoded termios_words(const Json& o, T& t) {
  DEVSIM_TRY(put_unsigned(o, "", "c_iflag", t.c_iflag));
  DEVSIM_TRY(put_unsigned(o, "", "c_oflag", t.c_oflag));
  DEVSIM_TRY(put_unsigned(o, "", "c_cflag", t.c_cflag));
  DEVSIM_TRY(put_unsigned(o, "", "c_lflag", t.c_lflag));
  DEVSIM_TRY(put_unsigned(o, "", "c_line", t.c_line));
  // Guards the copy below, which writes kKernelNccs bytes into whichever structure T is.
  static_assert(sizeof t.c_cc >= kKernelNccs);
  auto cc = need_bytes(o, "", "c_cc", kKernelNccs, "the structure holds");
  if (!cc) return unexpected(cc.error());
  std::memcpy(t.c_cc, cc->data(), kKernelNccs);
  return {};
}

Encoded kernel_termios(const Json& o, termios& t) {
  termios out{};
  DEVSIM_TRY(termios_words(o, out));
  DEVSIM_TRY(implied_speed(o, "c_ispeed"));
  DEVSIM_TRY(implied_speed(o, "c_ospeed"));
  t = out;
  return {};
}

// Here the speeds are members of the structure, so both must be present and are stored; null,
// which a plain termios allows, is refused.
Encoded kernel_termios2(const Json& o, termios2& t) {
  termios2 out{};
  DEVSIM_TRY(termios_words(o, out));
  DEVSIM_TRY(put_unsigned(o, "", "c_ispeed", out.c_ispeed));
  DEVSIM_TRY(put_unsigned(o, "", "c_ospeed", out.c_ospeed));
  t = out;
  return {};
}

std::expected<Json, Refusal> parse(std::string_view outputs) {
  Json o;
  if (!JsonReader(outputs).whole(o) || o.kind != Json::Kind::kObject)
    return unexpected(Refusal{"(all)", "are not an object of the log's fields"});
  return o;
}

// Performs no check: the caller must have matched T to the request, and arg must not be null.
template <class T>
T& as(void* arg) {
  return *static_cast<T*>(arg);
}

}  // namespace

Encoded encode_ioctl_output(unsigned long request, void* arg, std::string_view outputs) {
  if (!arg) return {};
  // Sorts out the requests with recorded outputs before any parsing, so the others succeed
  // whatever the text holds. A request added to this list needs its own case in the second switch
  // too; otherwise it falls to the default there and is written as an int.
  switch (request) {
    case I2C_RDWR:
    case I2C_SMBUS:
    case I2C_FUNCS:
    case GPIO_GET_CHIPINFO_IOCTL:
    case GPIO_GET_LINEINFO_IOCTL:
    case GPIO_GET_LINEINFO_WATCH_IOCTL:
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
    case GPIO_V2_GET_LINEINFO_IOCTL:
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL:
    case GPIO_V2_LINE_GET_VALUES_IOCTL:
    case TCGETS:
    case TCGETS2:
    case FIONREAD:
    case TIOCOUTQ:
    case TIOCMGET:
    case TIOCGEXCL: break;
    default: return {};  // hands back nothing, or a descriptor
  }
  auto parsed = parse(outputs);
  if (!parsed) return unexpected(parsed.error());
  const Json& o = *parsed;
  switch (request) {
    case I2C_RDWR: return rdwr(o, as<i2c_rdwr_ioctl_data>(arg));
    case I2C_SMBUS: {
      auto& s = as<i2c_smbus_ioctl_data>(arg);
      return s.data ? smbus(o, s) : Encoded{};
    }
    // The width of the kernel's unsigned long, which is the caller's.
    case I2C_FUNCS: return put_unsigned(o, "", "funcs", as<unsigned long>(arg));
    case GPIO_GET_CHIPINFO_IOCTL: return chip_info(o, as<gpiochip_info>(arg));
    case GPIO_GET_LINEINFO_IOCTL:
    case GPIO_GET_LINEINFO_WATCH_IOCTL: return line_info(o, as<gpioline_info>(arg));
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL: return handle_values(o, as<gpiohandle_data>(arg));
    case GPIO_V2_GET_LINEINFO_IOCTL:
    case GPIO_V2_GET_LINEINFO_WATCH_IOCTL: return line_info_v2(o, as<gpio_v2_line_info>(arg));
    // The mask is the caller's question and keeps its value; only the answer is written.
    case GPIO_V2_LINE_GET_VALUES_IOCTL: return put_unsigned(o, "", "bits", as<gpio_v2_line_values>(arg).bits);
    case TCGETS: return kernel_termios(o, as<termios>(arg));
    case TCGETS2: return kernel_termios2(o, as<termios2>(arg));
    // What remains are the four requests that hand back a plain int: FIONREAD, TIOCOUTQ, TIOCMGET
    // and TIOCGEXCL.
    default: return put_int(o, "value", as<int>(arg));
  }
}

// Puts back the bytes of a recorded read whose return value was result. Their number has to agree
// with that result and also fit in the count that this caller asked for, which may be smaller than
// the recorded one.
Encoded encode_read(std::string_view outputs, long result, void* buf, size_t count) {
  auto parsed = parse(outputs);
  if (!parsed) return unexpected(parsed.error());
  auto v = need(*parsed, "", "buf");
  if (!v) return unexpected(v.error());
  auto b = bytes_of(**v, "buf");
  if (!b) return unexpected(b.error());
  // A negative result turns into a huge unsigned number here, so it matches no length and is
  // refused.
  if (b->size() != static_cast<unsigned long>(result))
    return unexpected(Refusal{"buf", "has " + std::to_string(b->size()) + " bytes where the read returned " +
                                         std::to_string(result)});
  if (b->size() > count)
    return unexpected(Refusal{"buf", "has " + std::to_string(b->size()) + " bytes, more than the " +
                                         std::to_string(count) + " asked for"});
  // A read at end of file has no bytes, and the copy is skipped.
  if (buf && !b->empty()) std::memcpy(buf, b->data(), b->size());
  return {};
}

Encoded encode_revents(std::string_view outputs, short& revents) {
  auto parsed = parse(outputs);
  if (!parsed) return unexpected(parsed.error());
  // The events are a set of bits, so they are read as an unsigned 16-bit number and then
  // reinterpreted: 32768 is accepted and becomes the short -32768, while a recorded negative
  // number is refused.
  uint16_t bits = 0;
  DEVSIM_TRY(put_unsigned(*parsed, "", "revents", bits));
  revents = static_cast<short>(bits);
  return {};
}

}  // namespace devsim

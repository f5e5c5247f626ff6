// The decoded fields of one request in the compact form the log ring keeps:
// a run of (key, tag, value) items, integers as variable-length numbers.
// Requests come by the million in a soak test and are looked at by few, so
// nothing is turned into text while the request runs; a log entry becomes
// JSON or Python objects only when it is fetched (log_decode.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace devsim {

// What follows a key in the body.
enum class Tag : uint8_t {
  kNum = 1,   // zigzag varint
  kUnum,      // varint
  kText,      // varint length, UTF-8 (or any) bytes: a str
  kBytes,     // varint length, bytes
  kNull,
  kTrue,
  kFalse,
  kNums,      // signedness byte, varint count, varint stored, stored values; the rest are 0
  kObjects,   // varint count, then each object's items up to kEndOfObject
};

// The first byte of an item: a known key's number, an inline key, or the end
// of an object in a list of objects.
inline constexpr uint8_t kInlineKey = 0;
inline constexpr uint8_t kEndOfObject = 0xFF;

// The names that decoders use, numbered from 1 in this order; any other key
// is kept inline. Adding a name here changes the log format id (a world
// written by another build is refused on attach).
inline constexpr std::string_view kKnownKeys[] = {
    "flags",     "count",       "buf",        "arg",         "value",        "funcs",
    "nmsgs",     "msgs",        "addr",       "len",         "read_write",   "command",
    "size",      "line_offset", "name",       "label",       "lines",        "consumer",
    "lineoffsets", "default_values", "consumer_label", "fd", "values",       "c_iflag",
    "c_oflag",   "c_cflag",     "c_lflag",    "c_line",      "c_cc",         "c_ispeed",
    "c_ospeed",  "events",      "revents",    "timeout_ns",  "requested",    "output",
    "active_low", "level",
};
inline constexpr size_t kKnownKeyCount = std::size(kKnownKeys);
static_assert(kKnownKeyCount < kEndOfObject);

constexpr uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
  return h;
}

// A small open-addressed table from a key's hash to its number, made at
// compile time, so that a key costs a hash and one compare.
inline constexpr size_t kKeySlots = 128;
inline constexpr auto kKeySlotTable = [] {
  std::array<uint8_t, kKeySlots> slots{};
  for (size_t i = 0; i < kKnownKeyCount; ++i) {
    size_t s = fnv1a(kKnownKeys[i]) % kKeySlots;
    while (slots[s]) s = (s + 1) % kKeySlots;
    slots[s] = static_cast<uint8_t>(i + 1);
  }
  return slots;
}();

constexpr uint8_t known_key_id(std::string_view key) {
  for (size_t s = fnv1a(key) % kKeySlots;; s = (s + 1) % kKeySlots) {
    uint8_t id = kKeySlotTable[s];
    if (!id) return kInlineKey;
    if (kKnownKeys[id - 1] == key) return id;
  }
}

// A field's name as a decoder gives it (a string literal, mostly).
struct Key {
  constexpr Key(const char* s) : text(s), id(known_key_id(text)) {}
  std::string_view text;
  uint8_t id;
};

inline unsigned long long zigzag(long long v) {
  return (static_cast<unsigned long long>(v) << 1) ^ static_cast<unsigned long long>(v >> 63);
}

// Bytes gathered in the object itself while they fit, on the heap beyond.
template <size_t N>
class ByteBuffer {
 public:
  ByteBuffer() {}  // inline_ is not zeroed: only size_ bytes of it count
  ByteBuffer(const ByteBuffer& other) { append(other.data(), other.size()); }
  ByteBuffer& operator=(const ByteBuffer& other) {
    if (this != &other) {
      size_ = 0;
      heap_.clear();
      append(other.data(), other.size());
    }
    return *this;
  }

  uint8_t* room(size_t n) {
    if (heap_.empty() && size_ + n <= N) {
      uint8_t* p = inline_.data() + size_;
      size_ += n;
      return p;
    }
    if (heap_.empty()) heap_.assign(inline_.data(), inline_.data() + size_);
    if (heap_.size() < size_ + n) heap_.resize(2 * (size_ + n));
    uint8_t* p = heap_.data() + size_;
    size_ += n;
    return p;
  }
  void append(const void* p, size_t n) {
    if (n) std::memcpy(room(n), p, n);
  }
  void byte(uint8_t b) { *room(1) = b; }
  void varint(unsigned long long v) {
    uint8_t* p = room(10);
    size_t n = 0;
    while (v >= 0x80) {
      p[n++] = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    p[n++] = static_cast<uint8_t>(v);
    size_ -= 10 - n;
  }
  const uint8_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  size_t size() const { return size_; }

 private:
  std::array<uint8_t, N> inline_;
  std::vector<uint8_t> heap_;  // once the bytes outgrow inline_
  size_t size_ = 0;
};

class Fields {
 public:
  Fields() {}  // not value-initialised: Fields{} need not zero the buffer
  void num(Key key, long long value) {
    item(key, Tag::kNum);
    b_.varint(zigzag(value));
  }
  [[gnu::always_inline]] void unum(Key key, unsigned long long value) {
    item(key, Tag::kUnum);
    b_.varint(value);
  }
  void text(Key key, std::string_view value) { blob(key, Tag::kText, value.data(), value.size()); }
  // A C char array that may lack its terminating zero.
  void cstr(Key key, const char* chars, size_t capacity) {
    size_t n = 0;
    while (n < capacity && chars[n] != '\0') ++n;
    blob(key, Tag::kText, chars, n);
  }
  void bytes(Key key, const void* data, size_t size) { blob(key, Tag::kBytes, data, size); }
  // A fixed array of integers (the 64 values of a line request): the
  // trailing zeros are only counted.
  template <class T>
  void nums(Key key, const T* values, size_t count) {
    static_assert(std::is_integral_v<T>);
    size_t stored = count;
    while (stored && values[stored - 1] == 0) --stored;
    item(key, Tag::kNums);
    b_.byte(std::is_signed_v<T> ? 1 : 0);
    b_.varint(count);
    b_.varint(stored);
    for (size_t i = 0; i < stored; ++i) {
      if constexpr (std::is_signed_v<T>)
        b_.varint(zigzag(static_cast<long long>(values[i])));
      else
        b_.varint(static_cast<unsigned long long>(values[i]));
    }
  }
  // A list of `count` objects, the fields of object i given by each(i, fields).
  template <class Each>
  void objects(Key key, size_t count, Each each) {
    item(key, Tag::kObjects);
    b_.varint(count);
    for (size_t i = 0; i < count; ++i) {
      each(i, *this);
      b_.byte(kEndOfObject);
    }
  }
  void null(Key key) { item(key, Tag::kNull); }
  void flag(Key key, bool value) { item(key, value ? Tag::kTrue : Tag::kFalse); }

  // The fields as a JSON member list (`"a":1,"b":[2]`), bytes as {"__bytes__": hex}.
  std::string members() const;
  bool empty() const { return b_.size() == 0; }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }

 private:
  // A known key's item is two bytes, written in place: the decoders of the
  // hot requests write little else.
  [[gnu::always_inline]] void item(Key key, Tag tag) {
    if (key.id != kInlineKey) [[likely]] {
      uint8_t* p = b_.room(2);
      p[0] = key.id;
      p[1] = static_cast<uint8_t>(tag);
      return;
    }
    inline_item(key, tag);
  }
  [[gnu::noinline]] void inline_item(Key key, Tag tag) {
    const size_t n = key.text.size() < 255 ? key.text.size() : 254;
    uint8_t* p = b_.room(2 + n + 1);
    p[0] = kInlineKey;
    p[1] = static_cast<uint8_t>(n);
    std::memcpy(p + 2, key.text.data(), n);
    p[2 + n] = static_cast<uint8_t>(tag);
  }
  void blob(Key key, Tag tag, const void* data, size_t size) {
    item(key, tag);
    b_.varint(size);
    b_.append(data, size);
  }

  // Most requests fit in the object itself: the hot path allocates nothing.
  ByteBuffer<1024> b_;
};

}  // namespace devsim

/*
 * Turns a binary snapshot of the request log into JSON text or a Python pickle. Snapshot::parse
 * checks the layout and sets the pointers that record relies on, so it has to succeed first. For
 * each record, entry reads the body through a Reader and passes names and values to a sink, with
 * walk handling the fields and calling itself for nested objects. JsonSink and PickleSink accept
 * the same calls, so one decoder serves both formats. On a bad record pickle_entries returns
 * nothing at all, while json_lines drops that record and goes on.
 */
#include "log_decode.hpp"

#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "log_fields.hpp"
#include "request_log.hpp"
#include "request_names.hpp"

namespace devsim {

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Reads a body; any read past its end leaves ok false.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  // Once false it stays false, so a caller may make several reads in a row and test it once after
  // them.
  bool ok = true;

  uint8_t byte() {
    if (p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
  // Seven bits a byte, lowest group first, with the high bit set while more follow: 0xAC 0x02
  // gives 0x2C + (2 << 7) = 300. Ten bytes are the most it takes; a tenth that still asks for more
  // is an error.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = byte();
      if (!ok) return 0;
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  // The view points into the body and copies nothing. The length is compared with the bytes left,
  // not added to p first, so a huge n cannot overflow the pointer.
  std::string_view take(uint64_t n) {
    if (!ok || n > static_cast<uint64_t>(end - p)) {
      ok = false;
      return {};
    }
    std::string_view s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return s;
  }
};

// Undoes the zigzag coding that keeps small negative numbers short: 0, 1, 2, 3 stand for 0, -1, 1,
// -2.
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// The names of an entry's own members, numbered after the field keys so
// that a sink can tell every name by its number.
enum EntryKey : unsigned {
  kPathKey = kKnownKeyCount + 1,
  kRequestKey,
  kDescriptorKey,
  kResultKey,
  kInjectedKey,
  kPidKey,
  kTimeKey,
  kRepeatsKey,
  kKeyIds,
};
// In the order of EntryKey, since key_name indexes it by the distance from kPathKey.
constexpr std::string_view kEntryKeyNames[] = {"path", "request", "descriptor", "result",
                                               "injected", "pid", "time_ns", "repeats"};

// Field keys count from 1, so id 1 is kKnownKeys[0]. An inline key has no entry in either table;
// the sinks deal with it before they call this.
std::string_view key_name(unsigned id) {
  return id > kKnownKeyCount ? kEntryKeyNames[id - kPathKey] : kKnownKeys[id - 1];
}

// The top level is depth 0, so eight nested levels are read and a ninth is refused, which bounds
// the recursion of walk.
constexpr int kMaxDepth = 8;  // objects within objects

// Walks a body's fields into `out`, up to kEndOfObject in an object, up to
// the end at the top.
template <class Sink>
bool walk(Reader& r, Sink& out, int depth) {
  while (r.ok && r.p < r.end) {
    const uint8_t k = *r.p++;
    // An end marker is valid only inside an object; at the top level it makes the body malformed.
    if (k == kEndOfObject) return depth > 0;
    std::string_view inline_name;
    if (k == kInlineKey)
      inline_name = r.take(r.byte());
    else if (k > kKnownKeyCount)
      return false;
    const auto tag = static_cast<Tag>(r.byte());
    if (!r.ok) return false;
    out.key(k, inline_name);
    switch (tag) {
      // A value cut short may still reach the sink, but r.ok is then false, the loop ends and walk
      // reports failure.
      case Tag::kNum: out.integer(unzigzag(r.varint())); break;
      case Tag::kUnum: out.uinteger(r.varint()); break;
      case Tag::kText: out.text(r.take(r.varint())); break;
      case Tag::kBytes: out.bytes(r.take(r.varint())); break;
      case Tag::kNull: out.none(); break;
      case Tag::kTrue: out.boolean(true); break;
      case Tag::kFalse: out.boolean(false); break;
      case Tag::kNums: {
        const bool is_signed = r.byte() != 0;
        const uint64_t count = r.varint();
        const uint64_t stored = r.varint();
        // Only the first stored numbers are in the body, and the rest are zeros: count 5 with
        // stored 2 yields two numbers and three zeros. As the zeros take no space in the body,
        // count needs its own limit of 1048576.
        if (!r.ok || stored > count || count > 1u << 20) return false;
        out.begin_list();
        for (uint64_t i = 0; i < stored; ++i) {
          uint64_t v = r.varint();
          if (is_signed)
            out.integer(unzigzag(v));
          else
            out.uinteger(v);
        }
        for (uint64_t i = stored; i < count; ++i) out.integer(0);
        out.end_list();
        break;
      }
      case Tag::kObjects: {
        const uint64_t count = r.varint();
        // Each object takes at least its end marker, one byte, so a count above the bytes left
        // cannot be genuine.
        if (!r.ok || depth >= kMaxDepth || count > static_cast<uint64_t>(r.end - r.p)) return false;
        out.begin_list();
        for (uint64_t i = 0; i < count; ++i) {
          out.begin_object();
          if (!walk(r, out, depth + 1)) return false;
          out.end_object();
        }
        out.end_list();
        break;
      }
      default: return false;
    }
  }
  // Running out of bytes is the normal end at the top, but inside an object it means the end
  // marker is missing.
  return r.ok && depth == 0;
}

// Puts entry `h` (body `body`) into `out`; `names` keeps request names
// that have no text of their own in the library's tables.
template <class Sink>
bool entry(const Snapshot& s, const LogRecordHeader& h, const uint8_t* body, Sink& out,
           std::unordered_map<uint64_t, std::string>& names) {
  // The body holds, in this order, the result, the flags, the path if it is inline, the number if
  // the request is known by number only, and then the fields that walk reads.
  Reader r{body, body + h.body_len};
  const int64_t result = unzigzag(r.varint());
  const uint8_t flags = r.byte();
  std::string_view path = h.path == kInlinePath ? r.take(r.varint()) : s.path(h.path);
  uint64_t name_id;
  std::string_view request;
  {
    uint32_t number = 0;
    if (h.request == kRequestIoctlNumber || h.request == kRequestFcntlNumber)
      number = static_cast<uint32_t>(r.varint());
    // The request goes in the upper half and the number in the lower, so that two numbered
    // requests get separate names. Adding 1 keeps the id from being 0, which means "no memo" to a
    // sink.
    name_id = (uint64_t{h.request} << 32 | number) + 1;
    auto it = names.find(name_id);
    if (it == names.end())
      it = names.emplace(name_id, request_name(RequestId{h.request, 0, number})).first;
    // The view stays valid as names grows, because an unordered_map does not move its elements
    // when it rehashes.
    request = it->second;
  }
  if (!r.ok) return false;
  out.begin_object();
  out.key(kPathKey, {});
  // An inline path gets memo id 0 and is written out in full each time; a path from the table gets
  // its slot plus 1, so that slot 0 is not taken for "no memo".
  out.text(path, h.path == kInlinePath ? 0 : uint64_t{h.path} + 1);
  out.key(kRequestKey, {});
  // Bit 62 keeps request names apart from paths, as both share one memo in the sink.
  out.text(request, name_id ? name_id | 1ull << 62 : 0);
  if (h.descriptor >= 0) {
    out.key(kDescriptorKey, {});
    out.integer(h.descriptor);
  }
  out.key(kResultKey, {});
  out.integer(result);
  if (flags & kInjected) {
    out.key(kInjectedKey, {});
    out.boolean(true);
  }
  if (!walk(r, out, 0)) return false;
  out.key(kPidKey, {});
  out.integer(h.pid);
  out.key(kTimeKey, {});
  out.uinteger(h.time_ns);
  if (h.repeats > 1) {
    out.key(kRepeatsKey, {});
    out.integer(h.repeats);
  }
  out.end_object();
  return true;
}

// JSON text; bytes as {"__bytes__": hex} or, for a log file, as hex text.
class JsonSink {
 public:
  JsonSink(std::string& out, bool bytes_as_hex) : out_(out), hex_(bytes_as_hex) {}
  void key(unsigned id, std::string_view inline_name) {
    comma();
    out_ += json_quote(id == kInlineKey ? inline_name : key_name(id));
    out_ += ':';
    comma_ = false;
  }
  void integer(int64_t v) { value(std::to_string(v)); }
  void uinteger(uint64_t v) { value(std::to_string(v)); }
  // The memo id is ignored, as JSON cannot refer back to an earlier string.
  void text(std::string_view s, uint64_t = 0) { value(json_quote(s)); }
  void bytes(std::string_view b) {
    static const char digits[] = "0123456789abcdef";
    comma();
    // The bytes 0x0A 0xFF give "0aff", or {"__bytes__":"0aff"} in the longer form.
    out_ += hex_ ? "\"" : "{\"__bytes__\":\"";
    for (unsigned char c : b) {
      out_ += digits[c >> 4];
      out_ += digits[c & 15];
    }
    out_ += hex_ ? "\"" : "\"}";
    comma_ = true;
  }
  void none() { value("null"); }
  void boolean(bool b) { value(b ? "true" : "false"); }
  void begin_list() { open('['); }
  void end_list() { close(']'); }
  void begin_object() { open('{'); }
  void end_object() { close('}'); }

 private:
  void comma() {
    if (comma_) out_ += ',';
  }
  void value(const std::string& v) {
    comma();
    out_ += v;
    comma_ = true;
  }
  void open(char c) {
    comma();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  std::string& out_;
  bool hex_;
  // Whether the next key or item needs a comma before it. A finished value or a closing bracket
  // sets it; a key or an opening bracket clears it, so nothing comes between a key and its value.
  bool comma_ = false;
};

// The opcodes of Python's pickle protocol 4 that plain data needs.
namespace op {
constexpr char kProto = '\x80', kStop = '.', kMark = '(', kEmptyList = ']', kAppends = 'e',
               kEmptyDict = '}', kSetItems = 'u', kNone = 'N', kTrue = '\x88', kFalse = '\x89',
               kBinInt1 = 'K', kBinInt2 = 'M', kBinInt = 'J', kLong1 = '\x8a',
               kShortUnicode = '\x8c', kUnicode = 'X', kShortBytes = 'C', kBytes = 'B',
               kMemoize = '\x94', kBinGet = 'h', kLongBinGet = 'j';
}

// A pickle of Python objects, as pickle.loads reads it. Names, paths and
// request names are kept once in the pickle's memo and fetched from there.
class PickleSink {
 public:
  explicit PickleSink(std::string& out) : out_(out) {}
  void key(unsigned id, std::string_view inline_name) {
    if (id == kInlineKey) {
      str(inline_name);
      return;
    }
    memoized(key_memo_[id], key_name(id));
  }
  // Picks the shortest opcode that fits. The one- and two-byte forms are unsigned, so negative
  // numbers start at the four-byte form: 300 is 'M' 2C 01, and -1 is 'J' FF FF FF FF.
  void integer(int64_t v) {
    if (v >= 0 && v < 256) {
      out_ += op::kBinInt1;
      out_ += static_cast<char>(v);
    } else if (v >= 0 && v < 65536) {
      out_ += op::kBinInt2;
      le(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      out_ += op::kBinInt;
      le(static_cast<uint64_t>(v), 4);
    } else {
      out_ += op::kLong1;
      // The length byte of a LONG1: eight bytes of two's complement follow, low byte first.
      out_ += '\x08';
      le(static_cast<uint64_t>(v), 8);
    }
  }
  void uinteger(uint64_t v) {
    if (v <= INT64_MAX) return integer(static_cast<int64_t>(v));
    out_ += op::kLong1;
    out_ += '\x09';  // a zero byte above keeps it positive
    le(v, 8);
    out_ += '\0';
  }
  // The first use of a memo id writes the text and memoizes it; later ones write only a fetch,
  // without looking at s, so an id must stand for the same text throughout the pickle.
  void text(std::string_view s, uint64_t memo_id = 0) {
    if (!memo_id) return str(s);
    auto [it, fresh] = text_memo_.try_emplace(memo_id, 0u);
    if (fresh) {
      str(s);
      it->second = memo_next_++;
      out_ += op::kMemoize;
    } else {
      get(it->second);
    }
  }
  void bytes(std::string_view b) {
    // The short form has a single length byte, so 255 bytes is its limit; the other has a
    // four-byte length.
    if (b.size() < 256) {
      out_ += op::kShortBytes;
      out_ += static_cast<char>(b.size());
    } else {
      out_ += op::kBytes;
      le(b.size(), 4);
    }
    out_ += b;
  }
  void none() { out_ += op::kNone; }
  void boolean(bool b) { out_ += b ? op::kTrue : op::kFalse; }
  void begin_list() {
    out_ += op::kEmptyList;
    // The mark tells the closing opcode where the items begin on the unpickler's stack, so the
    // number of items need not be known ahead. An empty list works too.
    out_ += op::kMark;
  }
  void end_list() { out_ += op::kAppends; }
  void begin_object() {
    out_ += op::kEmptyDict;
    out_ += op::kMark;
  }
  // Takes everything above the mark as alternating keys and values, so each key call must be
  // followed by exactly one value.
  void end_object() { out_ += op::kSetItems; }

 private:
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>(v >> (8 * i));
  }
  void get(uint32_t index) {
    if (index < 256) {
      out_ += op::kBinGet;
      out_ += static_cast<char>(index);
    } else {
      out_ += op::kLongBinGet;
      le(index, 4);
    }
  }
  // A slot holds the memo index plus 1, with 0 for a name not yet written: if four strings are
  // memoized already, this one gets index 4 and its slot becomes 5.
  void memoized(uint32_t& slot, std::string_view s) {
    if (slot) return get(slot - 1);
    str(s);
    out_ += op::kMemoize;
    slot = ++memo_next_;
  }
  // A str from bytes that should be UTF-8: each byte that is not part of
  // a valid sequence becomes U+DC80..U+DCFF, as Python's surrogateescape
  // reads it (pickle reads its text with surrogatepass).
  void str(std::string_view s) {
    std::string_view text = s;
    std::string fixed;
    if (!valid_utf8(s)) {
      fixed = surrogate_escaped(s);
      text = fixed;
    }
    // The length is that of the repaired text, in which every escaped byte has grown to three.
    if (text.size() < 256) {
      out_ += op::kShortUnicode;
      out_ += static_cast<char>(text.size());
    } else {
      out_ += op::kUnicode;
      le(text.size(), 4);
    }
    out_ += text;
  }
  // The length of the valid UTF-8 sequence at s[i], 0 for none.
  static size_t sequence(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the text is invalid, and its bytes are then escaped one by
    // one.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (d & 0x3F);
    }
    // The smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Encoded surrogates are refused as well, so those already in the input are escaped byte by
    // byte and do not mix with the ones made here.
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
  }
  static bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      size_t n = sequence(s, i);
      if (!n) return false;
      i += n;
    }
    return true;
  }
  static std::string surrogate_escaped(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      if (size_t n = sequence(s, i)) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      // Only bytes from 0x80 up get here, as ASCII is always valid. The byte 0xFF becomes U+DCFF,
      // written as ED B3 BF.
      const uint32_t cp = 0xDC00 + static_cast<unsigned char>(s[i++]);
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  }

  std::string& out_;
  uint32_t key_memo_[kKeyIds] = {};  // memo index + 1 of each name
  std::unordered_map<uint64_t, uint32_t> text_memo_;
  // MEMOIZE carries no index: the unpickler numbers the entries as they come. This count must
  // therefore go up once for every MEMOIZE written, or later fetches would return the wrong
  // string.
  uint32_t memo_next_ = 0;
};

}  // namespace

// The layout is the head, a four-byte offset for each entry, the path table and the records.
// Nothing but the head is copied, so data must outlive the snapshot and the views taken from it.
bool Snapshot::parse(const uint8_t* data, size_t size) {
  SnapshotHead head;
  if (!data || size < sizeof head) return false;
  std::memcpy(&head, data, sizeof head);
  const uint64_t need = sizeof head + uint64_t{4} * head.entries + head.paths_size + head.records_size;
  if (head.magic != kSnapshotMagic || need > size) return false;
  offsets_ = data + sizeof head;
  const uint8_t* table = offsets_ + uint64_t{4} * head.entries;
  records_ = table + head.paths_size;
  // Slots the table does not name stay empty views.
  paths_.assign(kLogPathSlots, std::string_view());
  for (const uint8_t* p = table; p < records_;) {
    uint16_t words[2];
    // A path is stored as its slot and its length, two bytes each, and then its text. Both are
    // checked before use, and a slot named twice keeps the later text.
    if (records_ - p < 4) return false;
    std::memcpy(words, p, 4);
    p += 4;
    if (words[0] >= kLogPathSlots || words[1] > records_ - p) return false;
    paths_[words[0]] = std::string_view(reinterpret_cast<const char*>(p), words[1]);
    p += words[1];
  }
  entries_ = head.entries;
  records_size_ = head.records_size;
  return true;
}

// The header has to fit before its body_len can be trusted for the second check. Copying with
// memcpy allows records at unaligned offsets. A false return may leave h already overwritten, but
// body is set only on success.
bool Snapshot::record(uint32_t i, LogRecordHeader& h, const uint8_t*& body) const {
  if (i >= entries_) return false;
  uint32_t at;
  std::memcpy(&at, offsets_ + 4 * uint64_t{i}, 4);
  if (uint64_t{at} + sizeof h > records_size_) return false;
  std::memcpy(&h, records_ + at, sizeof h);
  if (uint64_t{at} + sizeof h + h.body_len > records_size_) return false;
  body = records_ + at + sizeof h;
  return true;
}

// An empty string means failure; a count of 0 within range gives a valid pickle of an empty list.
std::string pickle_entries(const Snapshot& s, uint32_t first, uint32_t count) {
  std::string out;
  // Subtracting after the first test avoids the overflow that first + count could have.
  if (first > s.entries() || count > s.entries() - first) return out;
  out.reserve(64 + size_t{count} * 160);
  out += op::kProto;
  out += '\x04';
  PickleSink sink(out);
  // Shared by all the entries, so each distinct request name is looked up once.
  std::unordered_map<uint64_t, std::string> names;
  sink.begin_list();
  for (uint32_t i = first; i < first + count; ++i) {
    LogRecordHeader h;
    const uint8_t* body;
    if (!s.record(i, h, body) || !entry(s, h, body, sink, names)) return std::string();
  }
  sink.end_list();
  out += op::kStop;
  return out;
}

std::string json_lines(const Snapshot& s) {
  std::string out;
  std::unordered_map<uint64_t, std::string> names;
  for (uint32_t i = 0; i < s.entries(); ++i) {
    LogRecordHeader h;
    const uint8_t* body;
    if (!s.record(i, h, body)) continue;  // a record that does not decode is left out
    const size_t mark = out.size();
    // A new sink for each line starts without a pending comma, so every line is an object of its
    // own.
    JsonSink sink(out, true);
    if (!entry(s, h, body, sink, names)) {
      // Cuts off what the failed entry had already written, so no partial line is left.
      out.resize(mark);
      continue;
    }
    out += '\n';
  }
  return out;
}

// The members come without braces around them, as in "a":1,"b":2, because walk opens no object at
// the top level.
std::string fields_json(const uint8_t* items, size_t size) {
  std::string out;
  JsonSink sink(out, false);
  Reader r{items, items + size};
  walk(r, sink, 0);
  return out;
}

std::string Fields::members() const { return fields_json(data(), size()); }

}  // namespace devsim

/*
 * Checks a parsed configuration into plain plan structs, then replays those structs as calls to
 * the simulator library. During the check the library is asked only for its line limit and whether
 * it knows a request; the first entry that does not fit gives up the whole plan, so build_devices
 * works from a complete one. Small readers for integers, text and paths serve the readers of
 * adapters, chips and failures. build_devices stops at the first call that fails and leaves the
 * earlier ones in place.
 */
#include "device_plan.hpp"

#include <errno.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "text_codes.hpp"

namespace devsim::launch {

namespace {

using Kind = Json::Kind;

// These three capacities count bytes with the terminating zero: a path holds up to 255 bytes, an
// adapter's name 47, a chip's or line's name 31.
constexpr size_t kPathCapacity = 256;
constexpr size_t kAdapterNameCapacity = 48;
constexpr size_t kNameCapacity = 32;
constexpr int64_t kMaxMemory = int64_t{1} << 24;

// Errno names as Python's errno module has them on every Linux (the few a
// configuration names); another name goes to the Python launcher.
struct ErrnoName {
  std::string_view name;
  int value;
};
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},         {"ENOENT", ENOENT},         {"EINTR", EINTR},
    {"EIO", EIO},             {"ENXIO", ENXIO},           {"E2BIG", E2BIG},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},         {"EWOULDBLOCK", EWOULDBLOCK},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES},         {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},         {"EEXIST", EEXIST},         {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},       {"ENOTTY", ENOTTY},         {"ENOSPC", ENOSPC},
    {"EPIPE", EPIPE},         {"ERANGE", ERANGE},         {"ENOSYS", ENOSYS},
    {"ENODATA", ENODATA},     {"ETIME", ETIME},           {"EPROTO", EPROTO},
    {"EBADMSG", EBADMSG},     {"EOVERFLOW", EOVERFLOW},   {"EILSEQ", EILSEQ},
    {"EMSGSIZE", EMSGSIZE},   {"EOPNOTSUPP", EOPNOTSUPP}, {"ENOTSUP", ENOTSUP},
    {"ETIMEDOUT", ETIMEDOUT}, {"ECANCELED", ECANCELED},   {"EREMOTEIO", EREMOTEIO},
    {"ESHUTDOWN", ESHUTDOWN}, {"ENOLINK", ENOLINK},       {"ECOMM", ECOMM},
};

// Takes a number from 1 to 4095 or a name from the table, so 5 and "EIO" give the same result.
// Zero is refused, as it stands for no error.
std::optional<int> errno_of(const Json& v) {
  if (v.is(Kind::integer)) {
    if (v.number > 0 && v.number < 4096) return static_cast<int>(v.number);
    return std::nullopt;
  }
  if (v.is(Kind::string))
    for (const auto& e : kErrnoNames)
      if (e.name == v.text) return e.value;
  return std::nullopt;
}

// Both bounds are included. A missing value is refused like a wrong one, so callers can pass the
// result of find directly, and `out` is written only on success.
bool integer(const Json* v, int64_t lo, int64_t hi, int64_t& out) {
  if (!v || !v->is(Kind::integer) || v->number < lo || v->number > hi) return false;
  out = v->number;
  return true;
}

// A value of an object that may be missing: the default then.
bool integer_or(const Json& obj, std::string_view key, int64_t fallback, int64_t lo, int64_t hi,
                int64_t& out) {
  const Json* v = obj.find(key);
  if (!v) {
    out = fallback;
    return true;
  }
  // A key that is present but wrong is refused; the default never covers for it.
  return integer(v, lo, hi, out);
}

// Text the world holds whole (the reader has refused zero characters and
// lone surrogates); `capacity` with the terminating zero, 0: any length.
bool text(const Json* v, size_t capacity) {
  return v && v->is(Kind::string) && (capacity == 0 || v->text.size() < capacity);
}

// An absolute, normalised path of a file, as the program opens it.
bool path(const Json* v) {
  if (!text(v, kPathCapacity)) return false;
  std::string_view p = v->text;
  if (p.size() < 2 || p[0] != '/') return false;
  // The loop runs while start equals the size, so that a closing slash yields one last empty part
  // and is refused. /dev/i2c-1 passes; /dev//x, /dev/../x and /dev/x/ do not.
  for (size_t start = 1; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// One unknown key refuses the whole object, so a misspelled setting is not silently dropped. It
// also establishes that the value is an object, which is why the readers below call it before they
// look up keys.
bool keys(const Json* obj, std::initializer_list<std::string_view> allowed) {
  if (!obj || !obj->is(Kind::object)) return false;
  for (const auto& [key, _] : obj->members)
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  return true;
}

// The first `n` characters of UTF-8 text.
std::string first_characters(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    // Bytes of the form 10xxxxxx continue a character and are taken along with its first byte, so
    // the cut never splits one: two characters of "aéb" are three bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// Missing and null both mean no addresses. The upper bound is that of 10-bit I2C addresses;
// repeated ones are kept as they come.
bool addresses(const Json* v, std::vector<unsigned>& out) {
  if (!v || v->is(Kind::null)) return true;
  if (!v->is(Kind::array)) return false;
  for (const Json& a : v->items) {
    int64_t n;
    if (!integer(&a, 0, 0x3FF, n)) return false;
    out.push_back(static_cast<unsigned>(n));
  }
  return true;
}

// A number gives only a size, with no initial bytes. A string gives the bytes in hex, and the size
// follows from them: "de ad:be ef" is four bytes and size 4. The bytes are appended, so `m` must
// arrive with empty data.
bool memory(const Json* v, MemoryPlan& m) {
  if (v && v->is(Kind::integer)) {
    if (v->number < 1 || v->number > kMaxMemory) return false;
    m.size = static_cast<size_t>(v->number);
    return true;
  }
  if (!v || !v->is(Kind::string)) return false;
  std::string digits;
  for (char c : v->text) {
    // Separators are dropped before digits are paired, so they may stand anywhere, even inside a
    // byte.
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    if (hex_digit(c) < 0) return false;
    digits += c;
  }
  // Two digits make a byte: an odd count would leave half of one, and the limit applies to the
  // halved count. A string of separators alone is refused too.
  if (digits.empty() || digits.size() % 2 || static_cast<int64_t>(digits.size() / 2) > kMaxMemory) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    m.data += static_cast<char>(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1]));
  m.size = m.data.size();
  return true;
}

std::optional<AdapterPlan> adapter(const Json& e) {
  if (!keys(&e, {"path", "name", "devices", "nack", "busy", "nack_errno", "funcs"})) return std::nullopt;
  AdapterPlan a;
  if (!path(e.find("path"))) return std::nullopt;
  a.path = e.find("path")->text;
  if (const Json* name = e.find("name")) {
    if (!text(name, kAdapterNameCapacity) || name->text.empty() || name->text.find('\n') != std::string::npos)
      return std::nullopt;
    a.name = name->text;
  }
  if (const Json* err = e.find("nack_errno")) {
    auto value = errno_of(*err);
    if (!value) return std::nullopt;
    a.nack_errno = *value;
  }
  // When the key is missing, funcs stays at -1. The accepted range starts at 0, so a given value
  // can never be mistaken for a missing one.
  if (const Json* funcs = e.find("funcs")) {
    int64_t n;
    if (!integer(funcs, 0, 0xFFFFFFFF, n)) return std::nullopt;
    a.funcs = n;
  }
  if (!addresses(e.find("nack"), a.nack) || !addresses(e.find("busy"), a.busy)) return std::nullopt;
  const Json* devices = e.find("devices");
  if (!devices) return a;
  if (!devices->is(Kind::array)) return std::nullopt;
  // One device per address on an adapter: a second entry at 0x50 fails the insert and refuses the
  // whole adapter. Devices take 7-bit addresses only, although the nack and busy lists reach
  // 0x3FF.
  std::set<unsigned> taken;
  for (const Json& d : devices->items) {
    if (!keys(&d, {"address", "memory", "address_bytes"})) return std::nullopt;
    MemoryPlan m{};
    int64_t address, address_bytes;
    if (!integer(d.find("address"), 0, 0x7F, address) || !taken.insert(static_cast<unsigned>(address)).second ||
        !integer_or(d, "address_bytes", 1, 1, 2, address_bytes) || !memory(d.find("memory"), m))
      return std::nullopt;
    m.address = static_cast<unsigned>(address);
    m.address_bytes = static_cast<unsigned>(address_bytes);
    a.devices.push_back(std::move(m));
  }
  return a;
}

// A line offset given as an object's key: decimal digits, below `lines`.
bool offset_key(const std::string& key, unsigned lines, unsigned& out) {
  if (key.empty()) return false;
  uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n >= lines) return false;
  }
  out = static_cast<unsigned>(n);
  return true;
}

// A setting of a chip's lines given line by line, {"offset": value}: each
// value, in document order, put on its line by `set` (false: refused).
template <class Set>
bool per_line(const Json* v, ChipPlan& c, Set set) {
  if (!v || v->is(Kind::null)) return true;
  if (!v->is(Kind::object)) return false;
  for (const auto& [key, value] : v->members) {
    unsigned off;
    // offset_key runs first because it keeps `off` inside c.line, which must already have been
    // sized to c.lines. A value the setter refuses does not mark its line as given.
    if (!offset_key(key, c.lines, off) || !set(c.line[off], value)) return false;
    c.line[off].given = true;
  }
  return true;
}

// A setting of a chip's lines given as a list of offsets, or as true (all
// lines) or false: each line listed gets it from `set`.
template <class Set>
bool listed_lines(const Json* v, ChipPlan& c, Set set) {
  // The offsets are gathered and checked before any line changes. A repeated offset does no harm,
  // since the setters used with this set the same flag again.
  std::vector<unsigned> offs;
  if (v && v->is(Kind::boolean)) {
    // With false the loop ends at once, which equals leaving the key out.
    for (unsigned i = 0; v->flag && i < c.lines; ++i) offs.push_back(i);
  } else if (v && !v->is(Kind::null)) {
    if (!v->is(Kind::array)) return false;
    for (const Json& item : v->items) {
      int64_t n;
      // The test for zero lines must come first: c.lines is unsigned, so c.lines - 1 would wrap to
      // a huge upper bound.
      if (c.lines == 0 || !integer(&item, 0, c.lines - 1, n)) return false;
      offs.push_back(static_cast<unsigned>(n));
    }
  }
  for (unsigned off : offs) {
    set(c.line[off]);
    c.line[off].given = true;
  }
  return true;
}

// Text of an object that may be missing: the default then.
bool text_or(const Json& obj, std::string_view key, size_t capacity, std::string fallback, std::string& out) {
  const Json* v = obj.find(key);
  if (!v) {
    // The default is taken without measuring it, so its length is up to the caller.
    out = std::move(fallback);
    return true;
  }
  if (!text(v, capacity)) return false;
  out = v->text;
  return true;
}

// A line's name or its user's: text the world's line record holds.
bool line_text(std::optional<std::string>& out, const Json& v) {
  if (!text(&v, kNameCapacity)) return false;
  out = v.text;
  return true;
}

// The lines' names: a list from line 0 on, or given line by line.
bool line_names(const Json* v, ChipPlan& c) {
  const auto name = [](LinePlan& line, const Json& n) { return line_text(line.name, n); };
  // Only a list is read here. An object, null or a missing key goes to per_line, which refuses
  // everything else.
  if (!v || !v->is(Kind::array)) return per_line(v, c, name);
  // A shorter list is fine and leaves the remaining lines unnamed. Null cannot be used to skip a
  // line, because each item must be a string.
  if (v->items.size() > c.lines) return false;
  for (size_t i = 0; i < v->items.size(); ++i) {
    if (!name(c.line[i], v->items[i])) return false;
    c.line[i].given = true;
  }
  return true;
}

bool line_input(LinePlan& line, const Json& v) {
  int64_t level;
  if (!integer(&v, 0, 1, level)) return false;
  line.input = static_cast<int>(level);
  return true;
}

// The pull is kept as the level it gives, 1 for up and 0 for down. A line without one keeps -1,
// which build_devices tests for.
bool line_pull(LinePlan& line, const Json& v) {
  if (!v.is(Kind::string) || (v.text != "pull-up" && v.text != "pull-down")) return false;
  line.pull = v.text == "pull-up" ? 1 : 0;
  return true;
}

// A hog, on a line no user holds already.
bool line_hog(LinePlan& line, const Json& v) {
  if (!keys(&v, {"name", "direction"}) || line.used) return false;
  const Json* direction = v.find("direction");
  const Json* name = v.find("name");
  // Capacity 0 lifts the length limit, so a hog's name may be longer than a line's own. text also
  // refuses a missing name, which makes the look at name->text valid.
  if (!direction || !direction->is(Kind::string) || !text(name, 0) || name->text.empty()) return false;
  int level;
  // -1 marks a hog that only reads; 0 and 1 are the level an output hog drives.
  if (direction->text == "input") level = -1;
  else if (direction->text == "output-low") level = 0;
  else if (direction->text == "output-high") level = 1;
  else return false;
  line.hog = std::make_pair(name->text, level);
  return true;
}

// Reads the path and the line count first, because every setting of a line needs c.lines and the
// resized c.line. A chip with 0 lines is accepted, but then any offset is refused.
std::optional<ChipPlan> chip(const Json& e, const SimulatorLibrary& lib) {
  if (!keys(&e, {"path", "lines", "name", "label", "active_low", "used", "names", "request_clears_active_low",
                 "inputs", "pulls", "hogs"}))
    return std::nullopt;
  ChipPlan c;
  int64_t lines;
  if (!path(e.find("path")) || !integer(e.find("lines"), 0, lib.max_lines(), lines)) return std::nullopt;
  c.path = e.find("path")->text;
  c.lines = static_cast<unsigned>(lines);
  // Without a name, the chip is named after its file.
  const std::string file_name = first_characters(c.path.substr(c.path.rfind('/') + 1), kNameCapacity - 1);
  // The name is measured again because the file name was cut by characters and the limit is in
  // bytes: 31 two-byte characters make 62 bytes and refuse the chip.
  if (!text_or(e, "name", kNameCapacity, file_name, c.name) || c.name.size() >= kNameCapacity ||
      !text_or(e, "label", kNameCapacity, "devsim", c.label))
    return std::nullopt;
  c.line.resize(c.lines);
  // The user before the hogs, which take only a line no user holds.
  if (!listed_lines(e.find("active_low"), c, [](LinePlan& line) { line.active_low = 1; }) ||
      !listed_lines(e.find("request_clears_active_low"), c, [](LinePlan& line) { line.clears = 1; }) ||
      !per_line(e.find("used"), c, [](LinePlan& line, const Json& v) { return line_text(line.used, v); }) ||
      !line_names(e.find("names"), c) || !per_line(e.find("inputs"), c, line_input) ||
      !per_line(e.find("pulls"), c, line_pull) || !per_line(e.find("hogs"), c, line_hog))
    return std::nullopt;
  return c;
}

std::optional<FailPlan> failure(const Json& e, const SimulatorLibrary& lib) {
  if (!keys(&e, {"path", "request", "errno", "times", "after"})) return std::nullopt;
  const Json* request = e.find("request");
  // The order matters: the request is known to be text before known_request reads it, and the
  // errno is known to be present before it is dereferenced below.
  if (!text(request, 0) || !lib.known_request(request->text.c_str()) || !path(e.find("path")) || !e.find("errno"))
    return std::nullopt;
  auto err = errno_of(*e.find("errno"));
  int64_t times, after;
  // The bound of 2^30 keeps both counts within an int, so the casts below lose nothing. Without
  // the keys the failure has times 1 and after 0.
  if (!err || !integer_or(e, "times", 1, 1, int64_t{1} << 30, times) ||
      !integer_or(e, "after", 0, 0, int64_t{1} << 30, after))
    return std::nullopt;
  return FailPlan{e.find("path")->text, request->text, *err, static_cast<int>(times), static_cast<int>(after)};
}

// The items of a top-level list, or nothing when it is given but no list.
const std::vector<Json>* list(const Json& doc, std::string_view key) {
  // A shared empty list stands for a missing key. Being static, it outlives the call, and a null
  // pointer is left to mean a value of the wrong type.
  static const std::vector<Json> none;
  const Json* v = doc.find(key);
  if (!v) return &none;
  return v->is(Kind::array) ? &v->items : nullptr;
}

}  // namespace

std::optional<DevicePlan> check_devices(const Json& doc, const SimulatorLibrary& lib) {
  if (!keys(&doc, {"i2c", "gpio", "trace", "fail"})) return std::nullopt;
  const auto* i2c = list(doc, "i2c");
  const auto* gpio = list(doc, "gpio");
  const auto* trace = list(doc, "trace");
  const auto* fail = list(doc, "fail");
  if (!i2c || !gpio || !trace || !fail) return std::nullopt;
  DevicePlan plan;
  // Shared by the i2c and gpio loops, so one path cannot be both an adapter and a chip, nor be
  // given twice.
  std::set<std::string> given;
  for (const Json& e : *i2c) {
    auto a = adapter(e);
    if (!a || !given.insert(a->path).second) return std::nullopt;
    plan.adapters.push_back(std::move(*a));
  }
  for (const Json& e : *gpio) {
    auto c = chip(e, lib);
    if (!c || !given.insert(c->path).second) return std::nullopt;
    plan.chips.push_back(std::move(*c));
  }
  // Traced paths have a set of their own: a trace may name a device from the lists above, but only
  // once.
  std::set<std::string> traced;
  for (const Json& e : *trace) {
    if (!path(&e) || !traced.insert(e.text).second) return std::nullopt;
    plan.trace.push_back(e.text);
  }
  // Repeats are allowed here, so one path and request may have several failures, kept in document
  // order.
  for (const Json& e : *fail) {
    auto f = failure(e, lib);
    if (!f) return std::nullopt;
    plan.fail.push_back(std::move(*f));
  }
  return plan;
}

// An adapter is added before its marks and devices, and a chip before its lines, because the later
// calls name the earlier object by its path.
bool build_devices(const DevicePlan& plan, const SimulatorLibrary& lib) {
  for (const AdapterPlan& a : plan.adapters) {
    const char* path = a.path.c_str();
    if (lib.add_adapter(path, a.name ? a.name->c_str() : nullptr, a.nack_errno, a.funcs) < 0) return false;
    // The last argument tells the two lists apart: 0 for nack, 1 for busy.
    for (unsigned address : a.nack)
      if (lib.adapter_mark(path, address, 0) < 0) return false;
    for (unsigned address : a.busy)
      if (lib.adapter_mark(path, address, 1) < 0) return false;
    // Byte count and size are passed separately: a memory given as 256 passes 0 bytes and size
    // 256, one given as "0a0b" passes 2 and 2.
    for (const MemoryPlan& m : a.devices)
      if (lib.add_device(path, m.address, reinterpret_cast<const unsigned char*>(m.data.data()), m.data.size(),
                         m.size, m.address_bytes) < 0)
        return false;
  }
  for (const ChipPlan& c : plan.chips) {
    const char* path = c.path.c_str();
    if (lib.add_chip(path, c.lines, c.name.c_str(), c.label.c_str()) < 0) return false;
    for (unsigned off = 0; off < c.lines; ++off) {
      const LinePlan& s = c.line[off];
      // Lines without any setting cost no call. On the others, whatever was not given goes out as
      // a null name or its default number.
      if (!s.given) continue;
      if (lib.set_line(path, off, s.name ? s.name->c_str() : nullptr, s.used ? s.used->c_str() : nullptr,
                       s.active_low, s.clears, s.input) < 0)
        return false;
      // The test is for 0 and above, since a pull of 0 is a real setting, pull-down.
      if (s.pull >= 0 && lib.set_pull(path, off, s.pull) < 0) return false;
      if (s.hog && lib.hog(path, off, s.hog->first.c_str(), s.hog->second) < 0) return false;
    }
  }
  for (const std::string& t : plan.trace)
    if (lib.trace(t.c_str()) < 0) return false;
  for (const FailPlan& f : plan.fail)
    if (lib.fail(f.path.c_str(), f.request.c_str(), f.err, f.times, f.after) < 0) return false;
  return true;
}

}  // namespace devsim::launch

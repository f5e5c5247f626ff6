/*
 * Fills a World with simulated I2C adapters, GPIO chips, traced paths and planned failures from a
 * parsed JSON document. Control starts in apply_config, which walks the four top-level lists in a
 * fixed order and hands their entries to one handler per kind. The handlers read fields through a
 * shared Checker, which writes a message naming the offending place into the caller's error
 * string. A false result travels straight up, so the first problem ends the whole run. What was
 * applied to the World before that point stays there.
 */
#include "world.hpp"

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace devsim {

namespace {

// Refers to the caller's string instead of owning one, so the message outlives the checker. fail
// returns false so that a caller can report and leave in a single return statement; on success the
// string is not touched.
struct Checker {
    std::string& error;
    bool fail(const std::string& where, const std::string& what) {
        error = where + ": " + what;
        return false;
    }
    // Refusing unlisted keys turns a misspelled option into an error instead of a silently used
    // default.
    bool keys(const json::Value& obj, const std::string& where, std::initializer_list<const char*> allowed) {
        if (!obj.is_object()) return fail(where, "must be an object");
        for (const auto& [k, v] : obj.object) {
            bool ok = false;
            for (const char* a : allowed) ok = ok || k == a;
            if (!ok) return fail(where, "unknown key \"" + k + "\"");
        }
        return true;
    }
    // A null pointer counts as a wrong type, so the result of find can be passed in directly for a
    // required field. Both bounds are inclusive, and out is written only on success, which lets
    // callers preset a default.
    bool integer(const json::Value* v, const std::string& where, long long lo, long long hi, long long& out) {
        if (!v || !v->is_integer()) return fail(where, "must be an integer");
        if (v->integer < lo || v->integer > hi)
            return fail(where, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
        out = v->integer;
        return true;
    }
    // Null is refused as in integer; an empty string is accepted.
    bool text(const json::Value* v, const std::string& where, std::string& out) {
        if (!v || !v->is_string()) return fail(where, "must be a string");
        out = v->string;
        return true;
    }
    // Accepts an integer, or a string holding a decimal integer (JSON object keys).
    bool index(const std::string& key, const std::string& where, long long limit, long long& out) {
        char* end = nullptr;
        long long n = std::strtoll(key.c_str(), &end, 10);
        // A stop before the end means trailing characters, as in "3x". An empty key needs its own
        // test because there the end is reached at once with n at 0. The limit is exclusive: with
        // 8 lines, "7" passes and "8" fails. An overflowing number comes back from strtoll clamped
        // and falls to the same range test.
        if (key.empty() || *end || n < 0 || n >= limit) return fail(where, "\"" + key + "\" is not a line offset");
        out = n;
        return true;
    }
};

// Gives -1 for anything that is not a hex digit, so callers must test the sign before combining
// digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An integer gives that many zero bytes; a string gives the contents themselves, and its length
// sets the size. An absent value is an error, so memory is always required.
bool memory_of(const json::Value* v, Checker& c, const std::string& where, std::vector<uint8_t>& out) {
    if (v && v->is_integer()) {
        if (v->integer < 1 || v->integer > (1 << 24)) return c.fail(where, "size must be from 1 to 16777216");
        out.assign(static_cast<size_t>(v->integer), 0);
        return true;
    }
    if (v && v->is_string()) {
        // Separators are dropped before the digits are paired, so "10 A5", "10:a5" and "1 0a5" all
        // give the two bytes 0x10 and 0xA5.
        std::string digits;
        for (char ch : v->string)
            if (ch != ' ' && ch != '\n' && ch != '\t' && ch != ':') digits += ch;
        if (digits.size() % 2) return c.fail(where, "hex text must have an even number of digits");
        out.clear();
        for (size_t i = 0; i < digits.size(); i += 2) {
            int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0) return c.fail(where, "hex text holds a character that is not a hex digit");
            out.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        // Text made only of separators passes the even-count test with zero digits, so emptiness
        // is checked here, matching the minimum size of 1 in the integer form.
        if (out.empty()) return c.fail(where, "hex text must hold at least one byte");
        return true;
    }
    return c.fail(where, "must be a size or a hex string");
}

// An absent list is fine and leaves the set as it was. Addresses are added to what the set already
// holds, and repeats collapse. The bound admits 10-bit addresses, whereas a device's own address
// in i2c_entry stops at 0x7F.
bool address_list(const json::Value* v, Checker& c, const std::string& where, std::set<unsigned>& out) {
    if (!v) return true;
    if (!v->is_array()) return c.fail(where, "must be a list of addresses");
    for (size_t i = 0; i < v->array.size(); ++i) {
        long long a = 0;
        if (!c.integer(&v->array[i], where + "[" + std::to_string(i) + "]", 0, 0x3FF, a)) return false;
        out.insert(static_cast<unsigned>(a));
    }
    return true;
}

bool i2c_entry(const json::Value& e, World& w, Checker& c, const std::string& where) {
    if (!c.keys(e, where, {"path", "devices", "nack", "busy", "nack_errno", "funcs"})) return false;
    std::string path;
    if (!c.text(e.find("path"), where + ".path", path)) return false;
    // A reference to the map's slot, which is empty on first use. A second entry with the same
    // path finds the existing adapter and adds to it, overriding only the settings it names.
    auto& bus = w.adapters[path];
    if (!bus) bus = std::make_shared<I2cAdapter>();
    if (const auto* v = e.find("nack_errno")) {
        int err;
        if (!errno_value(*v, err)) return c.fail(where + ".nack_errno", "must be an errno number or name");
        bus->nack_errno = err;
    }
    if (const auto* v = e.find("funcs")) {
        long long funcs = 0;
        if (!c.integer(v, where + ".funcs", 0, 0xFFFFFFFFLL, funcs)) return false;
        bus->funcs = static_cast<unsigned long>(funcs);
    }
    if (!address_list(e.find("nack"), c, where + ".nack", bus->nack)) return false;
    if (!address_list(e.find("busy"), c, where + ".busy", bus->busy)) return false;
    if (const auto* devs = e.find("devices")) {
        if (!devs->is_array()) return c.fail(where + ".devices", "must be a list");
        for (size_t i = 0; i < devs->array.size(); ++i) {
            const auto& d = devs->array[i];
            std::string dw = where + ".devices[" + std::to_string(i) + "]";
            if (!c.keys(d, dw, {"address", "memory", "address_bytes"})) return false;
            long long addr = 0, abytes = 1;
            if (!c.integer(d.find("address"), dw + ".address", 0, 0x7F, addr)) return false;
            // integer refuses null, so an optional key is looked up first; when it is missing,
            // abytes keeps its default of 1.
            if (d.find("address_bytes") && !c.integer(d.find("address_bytes"), dw + ".address_bytes", 1, 2, abytes))
                return false;
            // The device is completed before it is stored, so a bad memory field never leaves a
            // half-built one on the bus. A repeated address replaces the earlier device.
            I2cMemoryDevice dev;
            dev.address_bytes = static_cast<unsigned>(abytes);
            if (!memory_of(d.find("memory"), c, dw + ".memory", dev.memory)) return false;
            bus->devices[static_cast<unsigned>(addr)] = std::move(dev);
        }
    }
    return true;
}

// Line options given either as a list of offsets or as true for all lines.
bool offset_set(const json::Value* v, Checker& c, const std::string& where, size_t lines, std::vector<bool>& out) {
    // Sized to the chip before anything else, even when the option is absent, so callers may index
    // every line. For 4 lines, [0, 2] gives true, false, true, false.
    out.assign(lines, false);
    if (!v) return true;
    if (v->kind == json::Value::Kind::Bool) {
        out.assign(lines, v->boolean);
        return true;
    }
    if (!v->is_array()) return c.fail(where, "must be a list of line offsets or a boolean");
    for (size_t i = 0; i < v->array.size(); ++i) {
        long long off = 0;
        // The inclusive upper bound is the last offset. On a chip with no lines it becomes -1, and
        // any listed offset is refused.
        if (!c.integer(&v->array[i], where + "[" + std::to_string(i) + "]", 0, static_cast<long long>(lines) - 1, off))
            return false;
        out[static_cast<size_t>(off)] = true;
    }
    return true;
}

// Per-line values given as {"offset": value}, or for names also as a list.
template <class Fn>
bool per_line(const json::Value* v, Checker& c, const std::string& where, size_t lines, bool allow_list, Fn fn) {
    // Calls fn with an offset already known to be below lines, the value and its place for
    // messages, and stops at the first false.
    if (!v) return true;
    if (allow_list && v->is_array()) {
        // A list is matched by position and may be shorter than the chip; the remaining lines keep
        // what they had.
        if (v->array.size() > lines) return c.fail(where, "has more entries than the chip has lines");
        for (size_t i = 0; i < v->array.size(); ++i)
            if (!fn(i, v->array[i], where + "[" + std::to_string(i) + "]")) return false;
        return true;
    }
    if (!v->is_object()) return c.fail(where, allow_list ? "must be a list or an object" : "must be an object");
    for (const auto& [k, item] : v->object) {
        long long off = 0;
        if (!c.index(k, where, static_cast<long long>(lines), off)) return false;
        if (!fn(static_cast<size_t>(off), item, where + "." + k)) return false;
    }
    return true;
}

bool gpio_entry(const json::Value& e, World& w, Checker& c, const std::string& where) {
    if (!c.keys(e, where, {"path", "lines", "name", "label", "active_low", "used", "names",
                           "request_clears_active_low", "inputs"}))
        return false;
    // Built apart from the World and stored only at the end, so a failing entry adds no partial
    // chip.
    auto chip = std::make_shared<GpioChip>();
    if (!c.text(e.find("path"), where + ".path", chip->path)) return false;
    long long lines = 0;
    if (!c.integer(e.find("lines"), where + ".lines", 0, 4096, lines)) return false;
    // Must come before the per-line options, which index into this vector.
    chip->lines.resize(static_cast<size_t>(lines));
    const size_t n = chip->lines.size();
    // The default name is the last path component: "/dev/gpiochip0" gives "gpiochip0". A path
    // without a slash is used whole.
    size_t slash = chip->path.rfind('/');
    chip->name = slash == std::string::npos ? chip->path : chip->path.substr(slash + 1);
    chip->label = "devsim";
    if (e.find("name") && !c.text(e.find("name"), where + ".name", chip->name)) return false;
    if (e.find("label") && !c.text(e.find("label"), where + ".label", chip->label)) return false;

    std::vector<bool> flags;
    if (!offset_set(e.find("active_low"), c, where + ".active_low", n, flags)) return false;
    for (size_t i = 0; i < n; ++i) chip->lines[i].active_low = flags[i];
    if (!offset_set(e.find("request_clears_active_low"), c, where + ".request_clears_active_low", n, flags))
        return false;
    for (size_t i = 0; i < n; ++i) chip->lines[i].request_clears_active_low = flags[i];

    bool ok = per_line(e.find("used"), c, where + ".used", n, false,
                       [&](size_t off, const json::Value& v, const std::string& at) {
                           std::string consumer;
                           if (!c.text(&v, at, consumer)) return false;
                           // The line starts out requested, even when the consumer text is empty.
                           chip->lines[off].requested = true;
                           chip->lines[off].consumer = consumer;
                           return true;
                       }) &&
              per_line(e.find("names"), c, where + ".names", n, true,
                       [&](size_t off, const json::Value& v, const std::string& at) {
                           return c.text(&v, at, chip->lines[off].name);
                       }) &&
              per_line(e.find("inputs"), c, where + ".inputs", n, false,
                       [&](size_t off, const json::Value& v, const std::string& at) {
                           long long level = 0;
                           if (!c.integer(&v, at, 0, 1, level)) return false;
                           chip->lines[off].input_level = static_cast<int>(level);
                           return true;
                       });
    if (!ok) return false;
    // Unlike an I2C entry, a repeated path replaces the earlier chip instead of adding to it.
    w.chips[chip->path] = chip;
    return true;
}

bool fail_entry(const json::Value& e, World& w, Checker& c, const std::string& where) {
    if (!c.keys(e, where, {"path", "request", "errno", "times", "after"})) return false;
    std::string path, request;
    // Used when the keys are absent: one failure, with nothing let through first.
    long long times = 1, after = 0;
    int err;
    if (!c.text(e.find("path"), where + ".path", path) || !c.text(e.find("request"), where + ".request", request))
        return false;
    if (!e.find("errno") || !errno_value(*e.find("errno"), err))
        return c.fail(where + ".errno", "must be an errno number or name");
    if (e.find("times") && !c.integer(e.find("times"), where + ".times", 1, 1LL << 30, times)) return false;
    if (e.find("after") && !c.integer(e.find("after"), where + ".after", 0, 1LL << 30, after)) return false;
    // The upper bound of 2^30 on both counts keeps these casts to int from losing anything.
    w.faults.add_failure(path, request, err, static_cast<int>(times), static_cast<int>(after));
    return true;
}

// A missing list counts as empty. Each entry gets a label such as "gpio[1]", which the handlers
// extend, so a message can begin "gpio[1].lines: ".
template <class Fn>
bool each(const json::Value& doc, const char* key, Checker& c, Fn fn) {
    const json::Value* list = doc.find(key);
    if (!list) return true;
    if (!list->is_array()) return c.fail(key, "must be a list");
    for (size_t i = 0; i < list->array.size(); ++i)
        if (!fn(list->array[i], std::string(key) + "[" + std::to_string(i) + "]")) return false;
    return true;
}

struct ErrnoName {
    const char* name;
    int value;
};
// Names outside this table are refused; such an error can still be given by number.
const ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},     {"EAGAIN", EAGAIN},       {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EBUSY", EBUSY},         {"ENODEV", ENODEV},
    {"EINVAL", EINVAL}, {"ENOTTY", ENOTTY},   {"ENOSPC", ENOSPC},       {"EPIPE", EPIPE},
    {"EPROTO", EPROTO}, {"EOVERFLOW", EOVERFLOW}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ETIMEDOUT", ETIMEDOUT},
    {"EREMOTEIO", EREMOTEIO}, {"EHOSTDOWN", EHOSTDOWN}, {"ECONNRESET", ECONNRESET}, {"ESHUTDOWN", ESHUTDOWN},
};

}  // namespace

// Takes a number from 1 to 4095 or an exact, case-sensitive name. It sets no message and leaves
// out alone on failure, so the caller does the reporting.
bool errno_value(const json::Value& v, int& out) {
    if (v.is_integer() && v.integer > 0 && v.integer < 4096) {
        out = static_cast<int>(v.integer);
        return true;
    }
    if (v.is_string())
        for (const auto& e : kErrnoNames)
            if (v.string == e.name) {
                out = e.value;
                return true;
            }
    return false;
}

bool apply_config(const json::Value& doc, World& w, std::string& error) {
    Checker c{error};
    // Also establishes that the document is an object before its lists are looked up.
    if (!c.keys(doc, "configuration", {"i2c", "gpio", "trace", "fail"})) return false;
    return each(doc, "i2c", c, [&](const json::Value& e, const std::string& at) { return i2c_entry(e, w, c, at); }) &&
           each(doc, "gpio", c, [&](const json::Value& e, const std::string& at) { return gpio_entry(e, w, c, at); }) &&
           each(doc, "trace", c,
                [&](const json::Value& e, const std::string& at) {
                    std::string path;
                    if (!c.text(&e, at, path)) return false;
                    // The path is not compared with the configured devices.
                    w.traced.insert(path);
                    return true;
                }) &&
           each(doc, "fail", c, [&](const json::Value& e, const std::string& at) { return fail_entry(e, w, c, at); });
}

}  // namespace devsim

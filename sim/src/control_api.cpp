// The C functions through which the Python module `devsim` (ctypes) drives
// the simulator of its own process. Strings come back through a caller's
// buffer: each call returns the full length, and copies the text with its
// terminating zero only when the buffer is large enough for it.
#include <fcntl.h>
#include <linux/gpio.h>

#include <cstring>
#include <string>

#include "request_log.hpp"
#include "request_names.hpp"
#include "simulator.hpp"

using devsim::Simulator;
using devsim::World;

// Gives a ctypes caller plain C entry points over the one Simulator that Simulator::get() returns.
// Configuration, reset and log calls go straight to that object, while calls about a bus, a line
// or a planned fault run a lambda through with_world, which hands them the World to read or
// change. Results leave as numbers or through copy_out, so no C++ object crosses the boundary. The
// attribute in the macro keeps the names visible in the shared library, and extern "C" keeps them
// unmangled for lookup by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The comparison is strict because the terminating zero needs a byte of its own: "abc" returns 3
// and is copied only with a cap of 4 or more. Otherwise the buffer is left untouched, so a caller
// must compare the result with cap before reading it.
size_t copy_out(const std::string& s, char* buf, size_t cap) {
    if (buf && cap > s.size()) std::memcpy(buf, s.c_str(), s.size() + 1);
    return s.size();
}

// The pointer leads into the World's own chip, so callers use it inside their with_world lambda
// and return plain values from there. With 8 lines, offset 7 is the last one found and 8 gives
// null.
devsim::GpioLine* find_line(World& w, const char* path, unsigned offset) {
    auto it = w.chips.find(path);
    if (it == w.chips.end() || offset >= it->second->lines.size()) return nullptr;
    return &it->second->lines[offset];
}

}  // namespace

EXPORT int devsim_abi_version() { return 1; }

EXPORT size_t devsim_configure(const char* json_text, char* error, size_t cap) {
    std::string err;
    if (Simulator::get().configure(json_text, err)) return 0;
    // A result of 0 means success, so a failure without a message needs some text to have a length
    // above 0.
    if (err.empty()) err = "invalid configuration";
    return copy_out(err, error, cap);
}

EXPORT void devsim_reset() { Simulator::get().reset(); }

// The JSON is built anew on each call. If the log grows between a call for the length and the call
// for the text, the second one may again exceed cap and copy nothing.
EXPORT size_t devsim_log(const char* path, char* buf, size_t cap) {
    return copy_out(Simulator::get().log_json(path), buf, cap);
}

EXPORT void devsim_clear_log() { Simulator::get().clear_log(); }

EXPORT size_t devsim_open_descriptors(char* buf, size_t cap) {
    return copy_out(Simulator::get().open_descriptors_json(), buf, cap);
}

EXPORT int devsim_known_request(const char* name) { return devsim::known_request(name) ? 1 : 0; }

// The bytes of the memory device at `address`: its size, or -1 when there is none.
EXPORT long devsim_i2c_memory(const char* path, int address, unsigned char* buf, size_t cap) {
    return Simulator::get().with_world([&](World& w) -> long {
        auto bus = w.adapters.find(path);
        if (bus == w.adapters.end()) return -1;
        auto dev = bus->second->devices.find(static_cast<unsigned>(address));
        if (dev == bus->second->devices.end()) return -1;
        const auto& mem = dev->second.memory;
        // These are raw bytes without a terminator, so an exact fit is enough here, unlike in
        // copy_out: 256 bytes fit a cap of 256.
        if (buf && cap >= mem.size()) std::memcpy(buf, mem.data(), mem.size());
        return static_cast<long>(mem.size());
    });
}

// Both a missing bus and a missing device give -1.
EXPORT long devsim_i2c_pointer(const char* path, int address) {
    return Simulator::get().with_world([&](World& w) -> long {
        auto bus = w.adapters.find(path);
        if (bus == w.adapters.end()) return -1;
        auto dev = bus->second->devices.find(static_cast<unsigned>(address));
        return dev == bus->second->devices.end() ? -1 : static_cast<long>(dev->second.pointer);
    });
}

// The physical level of a line: what an output drives or what is put on an input.
EXPORT int devsim_gpio_level(const char* path, unsigned offset) {
    return Simulator::get().with_world([&](World& w) {
        devsim::GpioLine* line = find_line(w, path, offset);
        return line ? line->physical_level() : -1;
    });
}

EXPORT int devsim_gpio_drive_input(const char* path, unsigned offset, int level) {
    return Simulator::get().with_world([&](World& w) {
        devsim::GpioLine* line = find_line(w, path, offset);
        if (!line) return -1;
        // Any nonzero level is stored as 1. Neither the line's direction nor active_low is
        // consulted, so the value is the physical one.
        line->input_level = level ? 1 : 0;
        return 0;
    });
}

EXPORT size_t devsim_gpio_line(const char* path, unsigned offset, char* buf, size_t cap) {
    std::string text = Simulator::get().with_world([&](World& w) -> std::string {
        devsim::GpioLine* line = find_line(w, path, offset);
        // Empty text makes the call return 0, which marks a missing line; a found line has at
        // least its braces.
        if (!line) return "";
        devsim::Fields f;
        f.text("name", line->name);
        f.text("consumer", line->consumer);
        f.raw("requested", line->requested ? "true" : "false");
        f.raw("output", line->output ? "true" : "false");
        f.raw("active_low", line->active_low ? "true" : "false");
        f.num("level", line->physical_level());
        return "{" + f.members() + "}";
    });
    return copy_out(text, buf, cap);
}

EXPORT int devsim_fail(const char* path, const char* request, int err, int times, int after) {
    // Refused arguments return -1 before the World is touched. The errno must be positive, at
    // least one failure must be asked for, and after may be 0.
    if (!devsim::known_request(request) || err <= 0 || times < 1 || after < 0) return -1;
    Simulator::get().with_world([&](World& w) { w.faults.add_failure(path, request, err, times, after); });
    return 0;
}

EXPORT int devsim_poll_events(const char* path, int revents, int times) {
    if (times < 1) return -1;
    Simulator::get().with_world(
        [&](World& w) { w.faults.add_poll_events(path, static_cast<short>(revents), times); });
    return 0;
}

EXPORT int devsim_tty_readback(const char* path, unsigned iflag, unsigned oflag, unsigned cflag, unsigned lflag,
                               int times) {
    if (times < 1) return -1;
    // The initializer is positional, so the arguments must stay in the order of FlagMasks'
    // members.
    devsim::FlagMasks m{iflag, oflag, cflag, lflag};
    Simulator::get().with_world([&](World& w) { w.faults.add_readback(path, m, times); });
    return 0;
}

EXPORT int devsim_trace(const char* path) {
    Simulator::get().with_world([&](World& w) { w.traced.insert(path); });
    return 0;
}

// The C functions through which the Python package `devsim` (ctypes) builds
// and inspects the world. The configuration has been checked on the Python
// side; these calls refuse only what the world has no room for (-ENOSPC) or
// what names nothing (-ENOENT). Strings come back through a caller's buffer:
// each call returns the full length, and copies the text with its
// terminating zero only when the buffer is large enough for it.
#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "exported.hpp"
#include "gpio/gpio_events.hpp"
#include "gpio/gpio_lines.hpp"
#include "i2c/bus_transfer.hpp"
#include "log_decode.hpp"
#include "real_calls.hpp"
#include "request_log.hpp"
#include "request_names.hpp"
#include "serial/serial_line.hpp"
#include "simulator.hpp"

using devsim::AdapterRecord;
using devsim::ChipRecord;
using devsim::LineRecord;
using devsim::Simulator;
using devsim::WorldFile;


namespace {

size_t copy_out(const std::string& s, char* buf, size_t cap) {
  if (buf && cap > s.size()) std::memcpy(buf, s.c_str(), s.size() + 1);
  return s.size();
}

LineRecord* find_line(const WorldFile& w, const char* path, unsigned offset) {
  ChipRecord* chip = w.chip(path);
  if (!chip || offset >= chip->line_count) return nullptr;
  return &w.lines(*chip)[offset];
}

AdapterRecord* new_adapter(const WorldFile& w, const char* path) {
  for (auto& a : w.state().adapters) {
    if (a.id) continue;
    std::memset(&a, 0, sizeof a);
    devsim::put_text(a.path, path);
    a.id = w.next_id();
    a.funcs = devsim::default_i2c_funcs();
    a.nack_errno = ENXIO;
    devsim::put_text(a.name, "devsim I2C adapter");
    return &a;
  }
  return nullptr;
}

}  // namespace

DEVSIM_EXPORT int devsim_abi_version() { return 8; }

// The most lines a simulated chip can have.
DEVSIM_EXPORT int devsim_max_lines() { return static_cast<int>(devsim::kMaxChipLines); }

// Creates the world file at `path` and moves this process into it.
DEVSIM_EXPORT size_t devsim_create_world(const char* path, char* error, size_t cap) {
  auto world = WorldFile::create(path, devsim::log_format_id());
  if (!world) return copy_out(world.error(), error, cap);
  Simulator::get().switch_world(std::move(*world));
  return 0;
}

// Moves this process into the world another process created at `path`.
DEVSIM_EXPORT size_t devsim_attach(const char* path, char* error, size_t cap) {
  auto world = WorldFile::attach(path, devsim::log_format_id());
  if (!world) return copy_out(world.error(), error, cap);
  Simulator::get().switch_world(std::move(*world));
  return 0;
}

// What the log keeps from now on: nothing (`enabled` 0), or the requests of
// `path` and of `request` (empty or null: any), the newest `keep` (0: all
// the ring holds). The entries already kept stay.
DEVSIM_EXPORT int devsim_set_log(int enabled, unsigned long long keep, const char* path,
                          const char* request) {
  if (request && *request && !devsim::known_request(request)) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::LogSettings& s = w.header().log_settings;
    s.mode = enabled ? devsim::kLogAll : devsim::kLogOff;
    s.keep = keep;
    devsim::put_text(s.path, path ? path : "");
    s.by_request = request && *request ? 1 : 0;
    s.request = s.by_request ? devsim::request_id(request) : devsim::RequestId{};
    return 0;
  });
}

// Makes the world as it is now the state that reset() goes back to.
DEVSIM_EXPORT int devsim_seal() {
  return Simulator::get().with_world([](const WorldFile& w) { return w.seal() ? 0 : -ENOSPC; });
}

DEVSIM_EXPORT void devsim_reset() { Simulator::get().reset(); }

// The adapter at `path`, created when new; `nack_errno` and `funcs` are
// changed when not negative. -EEXIST: a chip is at `path`.
DEVSIM_EXPORT int devsim_add_adapter(const char* path, const char* name, int nack_errno, long long funcs) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a && w.chip(path)) return -EEXIST;  // one path, one device
    if (!a) a = new_adapter(w, path);
    if (!a) return -ENOSPC;
    if (nack_errno > 0) a->nack_errno = nack_errno;
    if (funcs >= 0) a->funcs = static_cast<uint64_t>(funcs);
    if (name) devsim::put_text(a->name, name);
    return 0;
  });
}

// Marks `address` on the adapter as never acknowledging (kind 0) or as held
// by a kernel driver (kind 1).
DEVSIM_EXPORT int devsim_adapter_mark(const char* path, unsigned address, int kind) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a) return -ENOENT;
    if (address >= devsim::kI2cAddressBits) return -EINVAL;
    uint8_t* bits = kind ? a->busy : a->nack;
    bits[address / 8] |= static_cast<uint8_t>(1u << (address % 8));
    return 0;
  });
}

// A memory device at `address`: `size` bytes, the first `len` from `data`.
DEVSIM_EXPORT int devsim_add_device(const char* path, unsigned address, const unsigned char* data,
                             size_t len, size_t size, unsigned address_bytes) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a) return -ENOENT;
    if (address >= devsim::kI2cAddresses || len > size || size == 0) return -EINVAL;
    uint64_t offset = w.allocate(size);
    if (!offset) return -ENOSPC;
    if (len) std::memcpy(w.at<uint8_t>(offset), data, len);
    devsim::DeviceRecord& d = a->devices[address];
    d = devsim::DeviceRecord{};
    d.memory_offset = offset;
    d.memory_size = static_cast<uint32_t>(size);
    d.address_bytes = static_cast<uint8_t>(address_bytes);
    d.present = 1;
    return 0;
  });
}

// A new chip at `path`, replacing one there, with `lines` free input lines.
// -EEXIST: an adapter is at `path`.
DEVSIM_EXPORT int devsim_add_chip(const char* path, unsigned lines, const char* name, const char* label) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    if (lines > devsim::kMaxChipLines) return -EINVAL;
    if (w.adapter(path)) return -EEXIST;  // one path, one device
    ChipRecord* c = w.chip(path);
    // A slot a chip taken away keeps for its return is the last one taken.
    for (int pass = 0; pass < 2 && !c; ++pass)
      for (auto& free : w.state().chips)
        if (!free.id && (pass || !free.removed)) {
          c = &free;
          break;
        }
    if (!c) return -ENOSPC;
    uint64_t offset = w.allocate(uint64_t{lines} * sizeof(LineRecord));
    if (!offset) return -ENOSPC;
    std::memset(c, 0, sizeof *c);
    devsim::put_text(c->path, path);
    devsim::put_text(c->name, name);
    devsim::put_text(c->label, label);
    c->line_count = lines;
    c->lines_offset = offset;
    c->id = w.next_id();
    return 0;
  });
}

// The chip at `path` taken away (`back` 0), as when its driver is unbound:
// its open files answer ENODEV from then on and its path has gone; or put
// back (`back` 1) under a new id, its lines free but for those the kernel
// holds. -ENOENT: no such chip (to take away or to put back); -EEXIST:
// another device took its path meanwhile.
DEVSIM_EXPORT int devsim_gpio_remove(const char* path, int back) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    if (!back) {
      ChipRecord* c = w.chip(path);
      if (!c) return -ENOENT;
      c->id = 0;
      c->removed = 1;
      return 0;
    }
    for (auto& c : w.state().chips) {
      if (c.id || !c.removed || !devsim::same_text(c.path, path)) continue;
      if (w.chip(path) || w.adapter(path)) return -EEXIST;
      c.id = w.next_id();
      c.removed = 0;
      LineRecord* lines = w.lines(c);
      for (uint32_t i = 0; i < c.line_count; ++i) {
        if (!lines[i].holder_handle) continue;  // free, or held by a kernel driver
        devsim::free_line(lines[i]);
        devsim::settle_input(w, c, i, false);
      }
      return 0;
    }
    return -ENOENT;
  });
}

// Sets up one line of a chip: `name` and `used_by` (a kernel driver holding
// it) when not null, the flags, and the level the outside drives on it
// (negative: none, so that a bias moves it).
DEVSIM_EXPORT int devsim_set_line(const char* path, unsigned offset, const char* name, const char* used_by,
                           int active_low, int request_clears_active_low, int input_level) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    LineRecord* line = find_line(w, path, offset);
    if (!line) return -ENOENT;
    if (name) devsim::put_text(line->name, name);
    if (used_by) {
      line->requested = 1;
      devsim::put_text(line->consumer, used_by);
    }
    line->active_low = active_low ? 1 : 0;
    line->request_clears_active_low = request_clears_active_low ? 1 : 0;
    line->input_level = input_level > 0 ? 1 : 0;
    line->outside_drive = input_level >= 0 ? 1 : 0;
    return 0;
  });
}

// The log's records copied out of the world, for devsim_log_decode and
// devsim_write_log: the snapshot's size, written to `buf` only when it fits.
DEVSIM_EXPORT size_t devsim_log_snapshot(const char* path, unsigned char* buf, size_t cap) {
  return Simulator::get().log_snapshot(path, buf, cap);
}

// Entries [first, first + count) of a snapshot as a pickle of a list of
// dicts; its size, written to `buf` only when it fits. 0: not a snapshot, or
// no such entries.
DEVSIM_EXPORT size_t devsim_log_decode(const unsigned char* snapshot, size_t size, unsigned first,
                                unsigned count, unsigned char* buf, size_t cap) {
  devsim::Snapshot s;
  if (!s.parse(snapshot, size)) return 0;
  std::string out = devsim::pickle_entries(s, first, count);
  if (buf && cap >= out.size()) std::memcpy(buf, out.data(), out.size());
  return out.size();
}

// Writes the log to `file`, one JSON object a line (bytes as hexadecimal
// text): 0, or the negative errno.
DEVSIM_EXPORT int devsim_write_log(const char* file) {
  std::vector<unsigned char> snapshot(Simulator::get().log_snapshot(nullptr, nullptr, 0));
  for (;;) {
    size_t n = Simulator::get().log_snapshot(nullptr, snapshot.data(), snapshot.size());
    if (n <= snapshot.size()) break;
    snapshot.resize(n + n / 4);  // it grew in between
  }
  devsim::Snapshot s;
  if (!s.parse(snapshot.data(), snapshot.size())) return -EINVAL;
  const std::string text = devsim::json_lines(s);
  int fd = devsim::real::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = devsim::real::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      devsim::real::close(fd);
      return -err;
    }
    done += static_cast<size_t>(n);
  }
  return devsim::real::close(fd) == 0 ? 0 : -errno;
}

DEVSIM_EXPORT void devsim_clear_log() { Simulator::get().clear_log(); }

DEVSIM_EXPORT size_t devsim_open_descriptors(char* buf, size_t cap) {
  return copy_out(Simulator::get().open_descriptors_json(), buf, cap);
}

DEVSIM_EXPORT int devsim_known_request(const char* name) { return devsim::known_request(name) ? 1 : 0; }

// The bytes of the memory device at `address`: its size, or -1 when there is none.
DEVSIM_EXPORT long devsim_i2c_memory(const char* path, int address, unsigned char* buf, size_t cap) {
  return Simulator::get().with_world([&](const WorldFile& w) -> long {
    AdapterRecord* a = w.adapter(path);
    if (!a || address < 0 || address >= static_cast<int>(devsim::kI2cAddresses)) return -1;
    const devsim::DeviceRecord& d = a->devices[address];
    if (!d.present) return -1;
    if (buf && cap >= d.memory_size)
      std::memcpy(buf, w.at<uint8_t>(d.memory_offset), d.memory_size);
    return static_cast<long>(d.memory_size);
  });
}

DEVSIM_EXPORT long devsim_i2c_pointer(const char* path, int address) {
  return Simulator::get().with_world([&](const WorldFile& w) -> long {
    AdapterRecord* a = w.adapter(path);
    if (!a || address < 0 || address >= static_cast<int>(devsim::kI2cAddresses)) return -1;
    const devsim::DeviceRecord& d = a->devices[address];
    return d.present ? static_cast<long>(d.pointer) : -1;
  });
}

// The physical level of a line: what an output drives or what is put on an input.
DEVSIM_EXPORT int devsim_gpio_level(const char* path, unsigned offset) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    LineRecord* line = find_line(w, path, offset);
    return line ? devsim::physical_level(*line) : -1;
  });
}

// Drives a line from outside at `level`, or (negative) stops driving it,
// so that it floats to what its bias gives.
DEVSIM_EXPORT int devsim_gpio_drive_input(const char* path, unsigned offset, int level) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    ChipRecord* chip = w.chip(path);
    if (!chip || offset >= chip->line_count) return -1;
    LineRecord& line = w.lines(*chip)[offset];
    if (level < 0) {
      line.outside_drive = 0;
      devsim::settle_input(w, *chip, offset, true);
      return 0;
    }
    const int before = devsim::physical_level(line);
    line.input_level = level ? 1 : 0;
    line.outside_drive = 1;
    // An edge on an input is an event for the request that detects it.
    devsim::input_changed(w, *chip, offset, before);
    return 0;
  });
}

// Sets the pull of a line (1 up, 0 down), as gpio-sim's pull attribute: a
// request's pull-up or pull-down sets it too, the last one winning; a line
// that nothing drives moves to it (an edge for a request that detects it).
DEVSIM_EXPORT int devsim_gpio_set_pull(const char* path, unsigned offset, int pull) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    ChipRecord* chip = w.chip(path);
    if (!chip || offset >= chip->line_count) return -ENOENT;
    w.lines(*chip)[offset].pull = pull ? 1 : 0;
    devsim::settle_input(w, *chip, offset, true);
    return 0;
  });
}

// A line held by the kernel (a hog) for `consumer`: an input (`level`
// negative) or an output driving the physical `level`, as gpio-sim's hogs.
DEVSIM_EXPORT int devsim_gpio_hog(const char* path, unsigned offset, const char* consumer, int level) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    ChipRecord* chip = w.chip(path);
    if (!chip || offset >= chip->line_count || !consumer || !consumer[0]) return -EINVAL;
    LineRecord& line = w.lines(*chip)[offset];
    if (line.requested) return -EBUSY;
    // A free line has no holder to forget; the hog takes its configured
    // active-low flag with it.
    std::memset(line.consumer, 0, sizeof line.consumer);
    line.requested = 1;
    devsim::put_text(line.consumer, consumer);
    line.output = level >= 0 ? 1 : 0;
    line.driven_level = level > 0 ? 1 : 0;
    devsim::settle_input(w, *chip, offset, false);
    devsim::drive_wires(w, *chip, offset);
    return 0;
  });
}

// A wire from line `from` of `from_path` to line `to` of `to_path`: while
// the first is a held output, the second reads its level (stronger than a
// pull, weaker than a drive from outside); otherwise it floats to its pull.
// EBUSY when a wire already joins the second line to another.
DEVSIM_EXPORT int devsim_gpio_wire(const char* from_path, unsigned from, const char* to_path, unsigned to) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    ChipRecord* source = w.chip(from_path);
    ChipRecord* target = w.chip(to_path);
    if (!source || !target || from >= source->line_count || to >= target->line_count)
      return -ENOENT;
    if (source == target && from == to) return -EINVAL;
    LineRecord& line = w.lines(*target)[to];
    if (line.wired && (line.wire_chip_id != source->id || line.wire_offset != from)) return -EBUSY;
    line.wired = 1;
    line.wire_chip_id = source->id;
    line.wire_offset = from;
    w.lines(*source)[from].wire_source = 1;
    devsim::settle_input(w, *target, to, true);
    return 0;
  });
}

DEVSIM_EXPORT size_t devsim_gpio_line(const char* path, unsigned offset, char* buf, size_t cap) {
  std::string text = Simulator::get().with_world([&](const WorldFile& w) -> std::string {
    ChipRecord* chip = w.chip(path);
    if (!chip || offset >= chip->line_count) return "";
    LineRecord* line = &w.lines(*chip)[offset];
    const bool held = devsim::line_held(w, *chip, offset);
    devsim::Fields f;
    f.text("name", devsim::text_of(line->name));
    f.text("consumer", devsim::text_of(line->consumer));
    f.flag("requested", held);
    f.flag("output", line->output);
    f.flag("active_low", line->active_low);
    f.num("level", devsim::physical_level(*line));
    std::string object = "{";
    object += f.members();
    return object + "}";
  });
  return copy_out(text, buf, cap);
}

DEVSIM_EXPORT int devsim_fail(const char* path, const char* request, int err, int times, int after) {
  if (!devsim::known_request(request) || err <= 0 || times < 1 || after < 0) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    return devsim::FaultPlan(w.state()).add_failure(path, devsim::request_id(request), err, times, after)
               ? 0
               : -ENOSPC;
  });
}

DEVSIM_EXPORT int devsim_poll_events(const char* path, int revents, int times) {
  if (times < 1) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    return devsim::FaultPlan(w.state()).add_poll_events(path, static_cast<short>(revents), times)
               ? 0
               : -ENOSPC;
  });
}

DEVSIM_EXPORT int devsim_tty_readback(const char* path, unsigned iflag, unsigned oflag, unsigned cflag,
                               unsigned lflag, int times) {
  if (times < 1) return -EINVAL;
  devsim::FlagMasks m{iflag, oflag, cflag, lflag};
  return Simulator::get().with_world([&](const WorldFile& w) {
    return devsim::FaultPlan(w.state()).add_readback(path, m, times) ? 0 : -ENOSPC;
  });
}

DEVSIM_EXPORT int devsim_trace(const char* path) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::WorldState& s = w.state();
    if (w.traced(path)) return 0;
    if (s.traced_count >= devsim::kMaxTraced) return -ENOSPC;
    devsim::put_text(s.traced[s.traced_count++], path);
    return 0;
  });
}

// The pty end at `path` is a serial peer's line (a loopback plug's when
// `loopback`): its opens answer as a UART's tty.
DEVSIM_EXPORT int devsim_serial_line_add(const char* path, int loopback) {
  if (!path || std::strlen(path) >= devsim::kPathCapacity) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    if (w.serial_line(path)) return -EEXIST;
    for (auto& line : w.state().serial_lines) {
      if (line.in_use) continue;
      line = devsim::SerialRecord{};
      devsim::put_text(line.path, path);
      devsim::put_text(line.first_path, path);
      line.in_use = 1;
      line.plugged = 1;
      line.loopback = loopback ? 1 : 0;
      return 0;
    }
    return -ENOSPC;
  });
}

// The far end's lines of the serial line at `path` (TIOCM_CTS, TIOCM_DSR,
// TIOCM_CD, TIOCM_RI) set to `lines` where `mask` has them.
DEVSIM_EXPORT int devsim_serial_set_lines(const char* path, unsigned mask, unsigned lines) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::SerialRecord* line = w.serial_line(path);
    if (!line) return -ENOENT;
    devsim::set_far_lines(*line, mask, lines);
    return 0;
  });
}

// The peer of the serial line at `path` listens at `socket` for the changes
// that `hooks` (kSerialHook* bits) name.
DEVSIM_EXPORT int devsim_serial_hooks(const char* path, const char* socket, unsigned hooks) {
  if (!socket || std::strlen(socket) >= devsim::kPathCapacity) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::SerialRecord* line = w.serial_line(path);
    if (!line) return -ENOENT;
    devsim::put_text(line->hooks_socket, socket);
    line->hooks = hooks;
    return 0;
  });
}

// The peer of the serial line at `path` takes the word to unplug and to
// plug back at `socket`.
DEVSIM_EXPORT int devsim_serial_plug_socket(const char* path, const char* socket) {
  if (!socket || std::strlen(socket) >= devsim::kPathCapacity) return -EINVAL;
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::SerialRecord* line = w.serial_line(path);
    if (!line) return -ENOENT;
    devsim::put_text(line->plug_socket, socket);
    return 0;
  });
}

// The serial line at `path` (its pty of now or the one it began with) is
// unplugged (`pty` null) or plugged back with its peer's pty now at `pty`,
// which is traced in place of the one before. `sysfs` (`len` bytes, as for
// devsim_serial_path) is what sysfs shows of the port now, with the new
// tty's device number; with `len` 0 the device path keeps what it showed.
// -EALREADY: it is so already.
DEVSIM_EXPORT int devsim_serial_plug(const char* path, const char* pty, const char* sysfs, size_t len) {
  if (pty && std::strlen(pty) >= devsim::kPathCapacity) return -ENAMETOOLONG;
  if (len > devsim::kSerialSysfsBytes || (len && !sysfs)) return -E2BIG;
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::SerialRecord* line = w.serial_line(path);
    if (!line) return -ENOENT;
    if (!pty) {
      if (!line->plugged) return -EALREADY;
      devsim::unplug_line(*line);
      return 0;
    }
    if (line->plugged) return -EALREADY;
    devsim::WorldState& s = w.state();
    const std::string was = devsim::text_of(line->path);
    for (uint32_t i = 0; i < s.traced_count && i < devsim::kMaxTraced; ++i)
      if (devsim::same_text(s.traced[i], was.c_str())) devsim::put_text(s.traced[i], pty);
    for (uint32_t i = 0; len && i < s.serial_path_count && i < devsim::kMaxSerialPaths; ++i) {
      devsim::SerialPathRecord& r = s.serial_paths[i];
      if (!devsim::same_text(r.target, was.c_str())) continue;
      std::memcpy(r.sysfs, sysfs, len);
      r.sysfs_len = static_cast<uint32_t>(len);
    }
    devsim::plug_line(s, *line, pty);
    return 0;
  });
}

// The state of the serial line at `path` as a JSON object (empty: no such
// line): its modem lines, the program's c_cflag (null until it set one)
// and the breaks it sent.
DEVSIM_EXPORT size_t devsim_serial_line(const char* path, char* buf, size_t cap) {
  std::string text = Simulator::get().with_world([&](const WorldFile& w) -> std::string {
    devsim::SerialRecord* line = w.serial_line(path);
    if (!line) return "";
    devsim::Fields f;
    f.unum("modem", line->modem);
    f.flag("settings_kept", line->settings_kept != 0);
    f.unum("cflag", line->cflag);
    f.unum("ospeed", line->ospeed);
    f.unum("breaks", line->breaks);
    f.flag("loopback", line->loopback != 0);
    f.flag("plugged", line->plugged != 0);
    f.unum("generation", line->generation);
    f.text("path", devsim::text_of(line->path));
    f.text("plug_socket", devsim::text_of(line->plug_socket));
    std::string object = "{";
    object += f.members();
    return object + "}";
  });
  return copy_out(text, buf, cap);
}

// The device at `address` is played by a model in the model process.
DEVSIM_EXPORT int devsim_set_model(const char* path, unsigned address) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a && w.chip(path)) return -EEXIST;  // one path, one device
    if (!a) a = new_adapter(w, path);
    if (!a) return -ENOSPC;
    if (address >= devsim::kI2cAddresses) return -EINVAL;
    devsim::DeviceRecord& d = a->devices[address];
    d = devsim::DeviceRecord{};
    d.present = 1;
    d.model = 1;
    return 0;
  });
}

// A model hears of the levels that line `offset` drives as an output.
DEVSIM_EXPORT int devsim_watch_line(const char* path, unsigned offset) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    LineRecord* line = find_line(w, path, offset);
    if (!line) return -ENOENT;
    line->watched = 1;
    return 0;
  });
}

// `path` is played from a recording: the replay process answers its
// requests. `major` and `minor` are the device numbers it had on the board
// (major 0: the recording does not say).
DEVSIM_EXPORT int devsim_replay_path(const char* path, unsigned major, unsigned minor) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::WorldState& s = w.state();
    if (w.replayed(path)) return 0;
    if (std::strlen(path) >= devsim::kPathCapacity) return -ENAMETOOLONG;
    if (s.replayed_count >= devsim::kMaxReplayed) return -ENOSPC;
    s.replayed_major[s.replayed_count] = major;
    s.replayed_minor[s.replayed_count] = minor;
    devsim::put_text(s.replayed[s.replayed_count++], path);
    return 0;
  });
}

// A serial peer's pty `target` is opened at `path`, the device path the
// program opens; `sysfs` (`len` bytes) is what sysfs shows of the port.
DEVSIM_EXPORT int devsim_serial_path(const char* path, const char* target, const char* sysfs,
                                     size_t len) {
  if (std::strlen(path) >= devsim::kPathCapacity || std::strlen(target) >= devsim::kPathCapacity)
    return -ENAMETOOLONG;
  if (len > devsim::kSerialSysfsBytes) return -E2BIG;
  return Simulator::get().with_world([&](const WorldFile& w) {
    devsim::WorldState& s = w.state();
    if (w.serial_path(path) || w.adapter(path) || w.chip(path)) return -EEXIST;
    if (s.serial_path_count >= devsim::kMaxSerialPaths) return -ENOSPC;
    devsim::SerialPathRecord& r = s.serial_paths[s.serial_path_count++];
    r = devsim::SerialPathRecord{};
    devsim::put_text(r.path, path);
    devsim::put_text(r.target, target);
    if (len) std::memcpy(r.sysfs, sysfs, len);
    r.sysfs_len = static_cast<uint32_t>(len);
    return 0;
  });
}

DEVSIM_EXPORT int devsim_set_replay_socket(const char* path) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    if (std::strlen(path) >= devsim::kPathCapacity) return -ENAMETOOLONG;
    devsim::put_text(w.header().replay_socket, path);
    return 0;
  });
}

DEVSIM_EXPORT int devsim_set_model_socket(const char* path) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    if (std::strlen(path) >= devsim::kPathCapacity) return -ENAMETOOLONG;
    devsim::put_text(w.header().model_socket, path);
    return 0;
  });
}

// The simulated clock, in nanoseconds; it moves only when advanced.
DEVSIM_EXPORT unsigned long long devsim_clock_ns() {
  return Simulator::get().with_world([](const WorldFile& w) { return w.header().clock_ns; });
}

DEVSIM_EXPORT unsigned long long devsim_advance_ns(unsigned long long ns) {
  return Simulator::get().with_world([&](const WorldFile& w) { return w.header().clock_ns += ns; });
}

// Puts `len` bytes into the memory of the device at `address`, from `offset`
// on; the register pointer stays where it is.
DEVSIM_EXPORT int devsim_i2c_store(const char* path, int address, size_t offset, const unsigned char* data,
                            size_t len) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a || address < 0 || address >= static_cast<int>(devsim::kI2cAddresses)) return -ENOENT;
    devsim::DeviceRecord& d = a->devices[address];
    if (!d.present || d.model) return -ENOENT;
    if (offset > d.memory_size || len > d.memory_size - offset) return -EINVAL;
    if (len) std::memcpy(w.at<uint8_t>(d.memory_offset) + offset, data, len);
    return 0;
  });
}

DEVSIM_EXPORT int devsim_i2c_set_pointer(const char* path, int address, unsigned pointer) {
  return Simulator::get().with_world([&](const WorldFile& w) {
    AdapterRecord* a = w.adapter(path);
    if (!a || address < 0 || address >= static_cast<int>(devsim::kI2cAddresses)) return -ENOENT;
    devsim::DeviceRecord& d = a->devices[address];
    if (!d.present || d.model) return -ENOENT;
    if (pointer >= d.memory_size) return -EINVAL;
    d.pointer = pointer;
    return 0;
  });
}

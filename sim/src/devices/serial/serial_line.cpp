#include "serial_line.hpp"

#include <asm/termbits.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "device_host.hpp"
#include "model_link.hpp"
#include "real_calls.hpp"

namespace devsim {

namespace {

// The framing a UART keeps as the program set it: what a pty changes of
// the settings it is given (pty_set_termios), and the parity bits that may
// not reach it whole (qemu-user's termios translation has no CMSPAR).
constexpr uint32_t kForcedByPty = CSIZE | PARENB | PARODD | CMSPAR | CREAD;
// The lines the program drives, and those the far end drives.
constexpr uint32_t kOwnLines = TIOCM_DTR | TIOCM_RTS;
constexpr uint32_t kFarLines = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RI;
// c_cflag's place in struct termios and in struct termios2 alike.
constexpr size_t kCflagAt = 8;

uint32_t cflag_at(const void* t) {
  uint32_t v;
  std::memcpy(&v, static_cast<const char*>(t) + kCflagAt, sizeof v);
  return v;
}

void put_cflag(void* t, uint32_t v) { std::memcpy(static_cast<char*>(t) + kCflagAt, &v, sizeof v); }

bool gets_settings(unsigned long request) { return request == TCGETS || request == TCGETS2; }

bool sets_settings(unsigned long request) {
  switch (request) {
    case TCSETS:
    case TCSETSW:
    case TCSETSF:
    case TCSETS2:
    case TCSETSW2:
    case TCSETSF2: return true;
    default: return false;
  }
}

// The program's lines as they are after `request` with `bits`.
uint32_t own_lines_after(unsigned long request, uint32_t now, uint32_t bits) {
  bits &= kOwnLines;
  switch (request) {
    case TIOCMSET: return bits;
    case TIOCMBIS: return (now & kOwnLines) | bits;
    default: return (now & kOwnLines) & ~bits;  // TIOCMBIC
  }
}

// A loopback plug's wiring: RTS to CTS, DTR to DSR and CD.
uint32_t looped(uint32_t own) {
  uint32_t far = 0;
  if (own & TIOCM_RTS) far |= TIOCM_CTS;
  if (own & TIOCM_DTR) far |= TIOCM_DSR | TIOCM_CD;
  return far;
}

// Tells the peer's model of a change it wants to hear of (`hook`), with the
// world's lock let go; it answers before the request returns. A peer that
// cannot be reached is said on stderr by ask_helper; the request succeeds
// as a UART's does whoever listens.
void tell_peer(DeviceHost& sim, SerialRecord& r, uint32_t hook, ModelRequest kind, uint32_t value) {
  if (!(r.hooks & hook) || !r.hooks_socket[0] || !sim.in_call()) return;
  const std::string socket = text_of(r.hooks_socket);
  const std::string path = text_of(r.path);
  sim.outside_world_lock([&] {
    return ask_helper(socket.c_str(), static_cast<uint32_t>(kind), path, 0,
                      reinterpret_cast<const uint8_t*>(&value), sizeof value, "the serial peer of " + path);
  });
}

// c_ospeed of a struct termios2 (after the flags, c_line and 19 characters, c_ispeed).
constexpr size_t kOspeedAt = 40;

}  // namespace

void set_far_lines(SerialRecord& line, uint32_t mask, uint32_t lines) {
  mask &= kFarLines;
  const uint32_t was = line.modem;
  line.modem = (was & ~mask) | (lines & mask);
  const uint32_t changed = was ^ line.modem;
  if (changed & TIOCM_CTS) ++line.counts[0];
  if (changed & TIOCM_DSR) ++line.counts[1];
  if ((changed & TIOCM_RI) && !(line.modem & TIOCM_RI)) ++line.counts[2];  // trailing edge
  if (changed & TIOCM_CD) ++line.counts[3];
  if (changed) move_on_and_wake(line.changes);  // for TIOCMIWAIT
}

void line_opened(SerialRecord& line) {
  ++line.opens;
  line.modem |= kOwnLines;
  if (line.loopback) set_far_lines(line, kFarLines & ~TIOCM_RI, looped(line.modem));
}

void unplug_line(SerialRecord& line) {
  line.plugged = 0;
  ++line.generation;
  line.opens = 0;  // the files open now are hung up: their closes count for nothing
  move_on_and_wake(line.changes);
}

void plug_line(WorldState& state, SerialRecord& line, const char* pty) {
  const std::string was = text_of(line.path);
  for (uint32_t i = 0; i < state.serial_path_count && i < kMaxSerialPaths; ++i)
    if (same_text(state.serial_paths[i].target, was.c_str())) put_text(state.serial_paths[i].target, pty);
  put_text(line.path, pty);
  line.plugged = 1;
  // A new tty: the kernel's termios, no lines up until it is opened, no counts.
  line.settings_kept = 0;
  line.cflag = 0;
  line.ospeed = 0;
  line.modem &= kFarLines;
  if (line.loopback) line.modem = 0;
  std::memset(line.counts, 0, sizeof line.counts);
}

std::vector<SerialPlug> serial_plugs(const WorldState& state) {
  return std::vector<SerialPlug>(std::begin(state.serial_lines), std::end(state.serial_lines));
}

void put_back(WorldState& state, const std::vector<SerialPlug>& plugs) {
  for (size_t i = 0; i < plugs.size() && i < kMaxSerialLines; ++i) {
    SerialRecord& line = state.serial_lines[i];
    const SerialPlug& was = plugs[i];
    if (!line.in_use || !same_text(line.first_path, was.first_path)) continue;
    const std::string pty = text_of(was.path);
    for (uint32_t k = 0; k < state.serial_path_count && k < kMaxSerialPaths; ++k)
      if (same_text(state.serial_paths[k].target, text_of(line.path).c_str()))
        put_text(state.serial_paths[k].target, pty.c_str());
    put_text(line.path, pty.c_str());
    line.plugged = was.plugged;
    line.generation = was.generation;
    line.opens = was.opens;
    line.changes = was.changes;
    move_on_and_wake(line.changes);
  }
}

SerialLineFile::SerialLineFile(uint32_t slot, uint32_t generation)
    : slot_(slot), generation_(generation), opener_(getpid()) {}

SerialRecord* SerialLineFile::line(DeviceHost& sim) const {
  if (slot_ >= kMaxSerialLines) return nullptr;
  SerialRecord& r = sim.world().state().serial_lines[slot_];
  return r.in_use ? &r : nullptr;
}

long SerialLineFile::ioctl(unsigned long, void*, DeviceHost&) { return -ENOTTY; }

long SerialLineFile::real_io_done(bool read, long result, DeviceHost& sim) {
  const SerialRecord* r = line(sim);
  if (!r || !hung_up(*r)) return result;
  // A hung-up tty's read ends at once with nothing (the pty of a closed
  // master says EIO to a read that was waiting); its write fails.
  if (read) return result == -EIO ? 0 : result;
  return result < 0 ? result : -EIO;
}

void SerialLineFile::release(DeviceHost& sim) {
  SerialRecord* r = line(sim);
  if (!r || hung_up(*r) || getpid() != opener_ || r->opens == 0) return;
  if (--r->opens) return;
  // The last close: a line with HUPCL (the kernel's default termios has
  // it) drops DTR and RTS, as the tty port's shutdown does.
  if (r->settings_kept && !(r->cflag & HUPCL)) return;
  if (!(r->modem & kOwnLines)) return;
  r->modem &= ~kOwnLines;
  if (r->loopback) set_far_lines(*r, kFarLines & ~TIOCM_RI, looped(0));
  tell_peer(sim, *r, kSerialHookLines, ModelRequest::kSerialLines, 0);
}

// TIOCMIWAIT: until one of the lines in `mask` (TIOCM_RNG, TIOCM_DSR,
// TIOCM_CD, TIOCM_CTS) has changed, by their counts, as serial_core and
// usb-serial wait; EIO once the adapter has gone.
long SerialLineFile::wait_modem_change(unsigned long mask, DeviceHost& sim) {
  SerialRecord* r = line(sim);
  uint32_t before[4];
  std::memcpy(before, r->counts, sizeof before);
  const unsigned long watched[4] = {TIOCM_CTS, TIOCM_DSR, TIOCM_RNG, TIOCM_CD};
  for (;;) {
    if (hung_up(*r) || !r->plugged) return -EIO;
    for (int i = 0; i < 4; ++i)
      if ((mask & watched[i]) && r->counts[i] != before[i]) return 0;
    const uint32_t seen = std::atomic_ref<uint32_t>(r->changes).load(std::memory_order_acquire);
    if (long w = sim.wait_for_change(r->changes, seen); w < 0) return w;
    r = line(sim);
    if (!r) return -EIO;
  }
}

long SerialLineFile::ioctl_on(int fd, unsigned long request, void* arg, DeviceHost& sim) {
  SerialRecord* r = line(sim);
  if (!r) return -EIO;  // the line went away under the open file
  if (hung_up(*r)) return request == TIOCSPGRP ? -ENOTTY : -EIO;  // hung_up_tty_ioctl
  if (request == TIOCMIWAIT) return wait_modem_change(reinterpret_cast<uintptr_t>(arg), sim);
  auto real = [&]() -> long { return real::ioctl(fd, request, arg) < 0 ? -errno : 0; };
  if (gets_settings(request)) {
    long result = real();
    if (result == 0 && r->settings_kept)
      put_cflag(arg, (cflag_at(arg) & ~kForcedByPty) | (r->cflag & kForcedByPty));
    else if (result == 0)
      put_cflag(arg, cflag_at(arg) | HUPCL);  // a UART's tty starts with it, a pty's without
    return result;
  }
  if (sets_settings(request)) {
    long result = real();
    if (result != 0) return result;
    const uint32_t cflag = cflag_at(arg);
    uint32_t ospeed = 0;
    if (request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2)
      std::memcpy(&ospeed, static_cast<const char*>(arg) + kOspeedAt, sizeof ospeed);
    const bool changed = !r->settings_kept || r->cflag != cflag || r->ospeed != ospeed;
    r->cflag = cflag;
    r->ospeed = ospeed;
    r->settings_kept = 1;
    if (changed) tell_peer(sim, *r, kSerialHookSettings, ModelRequest::kSerialSettings, cflag);
    return 0;
  }
  int* bits = static_cast<int*>(arg);
  switch (request) {
    case TIOCMGET:
      *bits = static_cast<int>(r->modem);
      return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      const uint32_t own = own_lines_after(request, r->modem, static_cast<uint32_t>(*bits));
      const bool changed = (r->modem & kOwnLines) != own;
      r->modem = (r->modem & ~kOwnLines) | own;
      if (r->loopback) set_far_lines(*r, kFarLines & ~TIOCM_RI, looped(own));
      if (changed) tell_peer(sim, *r, kSerialHookLines, ModelRequest::kSerialLines, own);
      return 0;
    }
    case TIOCGICOUNT: {
      serial_icounter_struct counts{};
      counts.cts = static_cast<int>(r->counts[0]);
      counts.dsr = static_cast<int>(r->counts[1]);
      counts.rng = static_cast<int>(r->counts[2]);
      counts.dcd = static_cast<int>(r->counts[3]);
      counts.brk = 0;
      std::memcpy(arg, &counts, sizeof counts);
      return 0;
    }
    case TIOCSBRK:
    case TCSBRK:
    case TCSBRKP:
      // A break the program sends; the pty answers the wait for it.
      if (request == TIOCSBRK || reinterpret_cast<uintptr_t>(arg) == 0 || request == TCSBRKP) {
        ++r->breaks;
        tell_peer(sim, *r, kSerialHookBreak, ModelRequest::kSerialBreak, r->breaks);
      }
      return real();
    default: return real();
  }
}

}  // namespace devsim

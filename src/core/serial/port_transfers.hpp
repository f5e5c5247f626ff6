// Byte-wise transfers on an open serial port.
//
// Every byte is preceded by a readiness check that does not wait, and a byte
// that cannot move yet is tried again at once: the caller keeps the processor
// busy instead of sleeping, which keeps the per-byte latency at that of one
// system call.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "serial/port_handle.hpp"
#include "serial/serial_error.hpp"
#include "support/result.hpp"

namespace lorv {

// A byte that cannot move yet: no data, a full output queue, or a failure
// that only says so (WouldBlock, TimedOut, Interrupted).
struct NotReady {};

// Whether a failure of this kind only means "not yet".
inline bool is_not_ready(IoKind kind) noexcept {
  return kind == IoKind::WouldBlock || kind == IoKind::TimedOut || kind == IoKind::Interrupted;
}

namespace detail {
// The kind of events other than exactly the requested one.
IoKind unexpected_events(short revents) noexcept;
}  // namespace detail

// ppoll on the port for `event` (POLLIN or POLLOUT) with a zero timeout and
// an empty signal mask. Ready exactly when the returned events are the
// requested one; no descriptor ready is TimedOut; POLLHUP or POLLNVAL among
// the events is BrokenPipe; any other events are Other; a failed ppoll gives
// the kind of its errno. Inline, as the attempts below: a write of one byte
// is this check and one write(2), and calls of their own would cost a
// quarter of the rest.
inline Result<Done, IoKind> wait_ready(const PortHandle& port, short event) {
  pollfd entry{port.fd(), event, 0};
  const timespec no_wait{0, 0};
  sigset_t no_signals_blocked;
  sigemptyset(&no_signals_blocked);
  const int ready = ::ppoll(&entry, 1, &no_wait, &no_signals_blocked);
  if (ready < 0) [[unlikely]] return fail(io_kind_from_errno(errno));
  if (ready != 1) [[unlikely]] return fail(IoKind::TimedOut);
  if (entry.revents == event) [[likely]] return Done{};
  return fail(detail::unexpected_events(entry.revents));
}

// One single-byte attempt each. The IoKind alternative is a failure that is
// not a mere NotReady.
std::variant<std::uint8_t, NotReady, IoKind> try_read_byte(const PortHandle& port);

inline std::variant<Done, NotReady, IoKind> try_write_byte(const PortHandle& port,
                                                           std::uint8_t byte) {
  if (auto ready = wait_ready(port, POLLOUT); !ready) [[unlikely]] {
    if (is_not_ready(ready.error())) return NotReady{};
    return ready.error();
  }
  if (::write(port.fd(), &byte, 1) < 0) [[unlikely]] {
    const IoKind kind = io_kind_from_errno(errno);
    if (is_not_ready(kind)) return NotReady{};
    return kind;
  }
  // A tty in blocking mode that was just reported writable takes the byte;
  // a count of zero is not treated as a reason to send the byte again.
  return Done{};
}

// tcdrain: waits until everything written has left the device. A failure is
// always Other.
Result<Done, IoKind> drain_output(const PortHandle& port);

// FIONREAD: the number of received bytes not yet read. Inline: the whole
// of input_waiting is this one system call, and a call of its own would
// cost a quarter of the rest.
inline Result<std::uint32_t, SerialError> bytes_waiting(const PortHandle& port) {
  int count = 0;
  if (::ioctl(port.fd(), FIONREAD, &count) < 0) [[unlikely]] {
    return fail(SerialError::from_errno(errno));
  }
  return static_cast<std::uint32_t>(count);
}

// A span of time in whole nanoseconds; secs may reach 2^64 - 1, more than
// std::chrono::nanoseconds can hold, and nanos is always below 1e9.
struct Duration {
  std::uint64_t secs;
  std::uint32_t nanos;

  // Ordered by seconds, then nanoseconds: the pair compares without ever
  // forming a count of nanoseconds, which would not fit 64 bits.
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

inline constexpr std::string_view kNegativeSeconds =
    "cannot convert float seconds to Duration: value is negative";
inline constexpr std::string_view kTooBigOrNanSeconds =
    "cannot convert float seconds to Duration: value is either too big or NaN";

// The exact value of `seconds`, rounded to the nearest nanosecond with a tie
// going to the even count. -0.0 is zero. A value below zero fails with
// kNegativeSeconds; NaN, infinity and 2^64 s or more fail with
// kTooBigOrNanSeconds. The error is a message for an internal-fault report.
Result<Duration, std::string_view> duration_from_secs_f32(float seconds);

// Gathers up to `length` bytes until more than `timeout` has passed on the
// monotonic clock (checked before each attempt and after each NotReady). A
// short or empty result is no error. A failed attempt ends the read: with
// the bytes gathered so far if there are any (they have left the kernel's
// queue and would otherwise be lost), with the kind if there are none.
// length 0 makes no system call.
Result<std::vector<std::uint8_t>, IoKind> read_bytes(const PortHandle& port, std::uint16_t length,
                                                     Duration timeout);

// How long write_bytes waits for a device that takes no byte at all: a peer
// that has stopped reading would otherwise hold the caller forever.
inline constexpr std::chrono::seconds kWriteStallLimit{3};

namespace detail {
// A byte whose first attempt was NotReady, tried again at once until it is
// taken or fails; kWriteStallLimit after that first attempt gives Other.
Result<Done, IoKind> write_byte_once_ready(const PortHandle& port, std::uint8_t byte);
}  // namespace detail

// Writes every byte in order, retrying each at once while it is NotReady. A
// failed attempt gives its kind; kWriteStallLimit without the byte taken
// (counted from its first attempt that the tty refused, so from within one
// attempt of the last byte taken) gives Other. Bytes written before a
// failure stay written. Empty data makes no system call. A byte taken at
// its first attempt, the usual case, reads no clock: the stall is timed
// only once the tty is full.
inline Result<Done, IoKind> write_bytes(const PortHandle& port,
                                        std::span<const std::uint8_t> data) {
  for (const std::uint8_t byte : data) {
    auto attempt = try_write_byte(port, byte);
    if (std::holds_alternative<Done>(attempt)) [[likely]] continue;
    if (const auto* failed = std::get_if<IoKind>(&attempt)) return fail(*failed);
    if (auto retried = detail::write_byte_once_ready(port, byte); !retried) return retried;
  }
  return Done{};
}

}  // namespace lorv

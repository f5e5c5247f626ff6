#include "serial/port_transfers.hpp"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <bit>
#include <cerrno>

namespace lorv {

IoKind detail::unexpected_events(short revents) noexcept {
  // A tty whose other end has gone (a pty master closed, a USB adapter
  // unplugged) reports POLLHUP, alone or together with the requested event.
  if (revents & (POLLHUP | POLLNVAL)) return IoKind::BrokenPipe;
  return IoKind::Other;
}

std::variant<std::uint8_t, NotReady, IoKind> try_read_byte(const PortHandle& port) {
  if (auto ready = wait_ready(port, POLLIN); !ready) {
    if (is_not_ready(ready.error())) return NotReady{};
    return ready.error();
  }
  std::uint8_t byte = 0;
  const ssize_t count = ::read(port.fd(), &byte, 1);
  if (count < 0) {
    const IoKind kind = io_kind_from_errno(errno);
    if (is_not_ready(kind)) return NotReady{};
    return kind;
  }
  if (count == 0) return NotReady{};
  return byte;
}

Result<Done, IoKind> drain_output(const PortHandle& port) {
  if (::tcdrain(port.fd()) != 0) return fail(IoKind::Other);
  return Done{};
}

Result<Duration, std::string_view> duration_from_secs_f32(float seconds) {
  if (seconds < 0.0f) return fail(kNegativeSeconds);

  // The float is mantissa * 2^exponent exactly; work on those integers so
  // that no step rounds before the final one.
  const auto bits = std::bit_cast<std::uint32_t>(seconds);
  const std::uint32_t biased_exponent = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;
  if (biased_exponent == 0xFF) return fail(kTooBigOrNanSeconds);  // NaN or infinity
  const std::uint64_t mantissa = biased_exponent == 0 ? fraction : (fraction | 0x800000);
  const int exponent = biased_exponent == 0 ? -149 : static_cast<int>(biased_exponent) - 150;

  constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
  if (exponent >= 0) {
    // A whole number of seconds, mantissa * 2^exponent: it fits 64 bits
    // exactly when the mantissa's bits and the exponent together do.
    const int bits = static_cast<int>(std::bit_width(mantissa)) + exponent;
    if (bits > 64) return fail(kTooBigOrNanSeconds);
    return Duration{mantissa << exponent, 0};
  }

  // nanoseconds = mantissa * 1e9 / 2^shift, rounded half to even. The
  // numerator is below 2^24 * 2^30 = 2^54, so it fits 64 bits, and for a
  // shift of 64 or more it is below half a nanosecond.
  const int shift = -exponent;
  if (shift >= 64) return Duration{0, 0};
  const std::uint64_t numerator = mantissa * kNanosPerSec;
  const std::uint64_t one = 1;
  std::uint64_t nanos = numerator >> shift;
  const std::uint64_t remainder = numerator & ((one << shift) - 1);
  const std::uint64_t half = one << (shift - 1);
  if (remainder > half || (remainder == half && (nanos & 1) != 0)) ++nanos;
  return Duration{nanos / kNanosPerSec, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

namespace {

using Clock = std::chrono::steady_clock;

// Whether more than `limit` has passed since `start`.
bool past(Clock::time_point start, Duration limit) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (elapsed.count() < 0) return false;
  // The limit may be up to 2^64 s, which no count of nanoseconds holds:
  // compare as seconds and nanoseconds instead.
  constexpr std::int64_t kNanosPerSec = 1'000'000'000;
  const Duration passed{static_cast<std::uint64_t>(elapsed.count() / kNanosPerSec),
                        static_cast<std::uint32_t>(elapsed.count() % kNanosPerSec)};
  return passed > limit;
}

}  // namespace

Result<std::vector<std::uint8_t>, IoKind> read_bytes(const PortHandle& port, std::uint16_t length,
                                                     Duration timeout) {
  const Clock::time_point start = Clock::now();
  std::vector<std::uint8_t> gathered;
  if (length == 0) return gathered;
  gathered.reserve(length);
  while (gathered.size() < length) {
    if (past(start, timeout)) break;
    for (;;) {
      auto attempt = try_read_byte(port);
      if (const auto* byte = std::get_if<std::uint8_t>(&attempt)) {
        gathered.push_back(*byte);
        break;
      }
      if (const auto* failed = std::get_if<IoKind>(&attempt)) {
        if (gathered.empty()) return fail(*failed);
        return gathered;
      }
      if (past(start, timeout)) return gathered;
    }
  }
  return gathered;
}

Result<Done, IoKind> detail::write_byte_once_ready(const PortHandle& port, std::uint8_t byte) {
  const Clock::time_point first_refused = Clock::now();
  for (;;) {
    auto attempt = try_write_byte(port, byte);
    if (std::holds_alternative<Done>(attempt)) return Done{};
    if (const auto* failed = std::get_if<IoKind>(&attempt)) return fail(*failed);
    if (Clock::now() - first_refused >= kWriteStallLimit) return fail(IoKind::Other);
  }
}

}  // namespace lorv

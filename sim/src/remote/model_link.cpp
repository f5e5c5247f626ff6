#include "model_link.hpp"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "owned_fd.hpp"
#include "real_calls.hpp"

namespace devsim {

namespace {

using OwnedSocket = OwnedFd;

// The request header on the wire; little-endian fields of fixed width.
struct Header {
  uint32_t request;
  uint32_t unit;
  uint32_t path_len;
  uint32_t size;
};

// How long a helper process may take to answer: $DEVSIM_MODEL_TIMEOUT, in
// seconds above 0 (2 when it is not set), read as the launcher reads it. A
// value that is no such number is refused as the launcher refuses it: the
// requests that would wait on it fail, and say why.
struct Deadline {
  timespec limit;
  bool valid;
  const char* text;
};

Deadline model_deadline() {
  const char* text = getenv("DEVSIM_MODEL_TIMEOUT");
  if (!text || !*text) return {{2, 0}, true, nullptr};
  // ASCII digits with a point and an exponent, as the launcher takes them:
  // no sign, no space, no hexadecimal; from_chars reads no locale (strtod
  // does), and its "inf" and "nan" are refused by the first character.
  const char* end = text + std::strlen(text);
  if (!((*text >= '0' && *text <= '9') || *text == '.')) return {{0, 0}, false, text};
  double seconds = 0;
  const auto [stop, failed] = std::from_chars(text, end, seconds, std::chars_format::general);
  // Finite and above 0; beyond a year is a year (no wait of the kernel's
  // overflows then, on 32 bits either).
  if (failed != std::errc{} || stop != end || !(seconds > 0))
    return {{0, 0}, false, text};
  const double capped = seconds < 31536000.0 ? seconds : 31536000.0;
  const auto whole = static_cast<time_t>(capped);
  long nanos = static_cast<long>((capped - static_cast<double>(whole)) * 1e9);
  if (nanos > 999999999L) nanos = 999999999L;
  if (whole == 0 && nanos == 0) nanos = 1;
  return {{whole, nanos}, true, text};
}

std::string describe_deadline(const Deadline& d) {
  return d.text ? std::string("DEVSIM_MODEL_TIMEOUT=") + d.text + " s"
                : std::string("2 s; DEVSIM_MODEL_TIMEOUT sets it");
}

// The largest record either side sends, well below any socket's send
// buffer; and the longest answer taken (a replayed transfer of 42 messages
// of 8192 bytes is 688 KiB as hexadecimal text).
constexpr size_t kRecord = 65536;
constexpr size_t kLongestAnswer = size_t{16} << 20;

timespec deadline_from_now(const timespec& limit) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  timespec until{now.tv_sec + limit.tv_sec, now.tv_nsec + limit.tv_nsec};
  if (until.tv_nsec >= 1000000000L) ++until.tv_sec, until.tv_nsec -= 1000000000L;
  return until;
}

// Waits for `events` on `fd` until `until`: 1 ready, 0 out of time, -1 failed.
int wait_for(int fd, short events, const timespec& until) {
  while (true) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{until.tv_sec - now.tv_sec, until.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) --left.tv_sec, left.tv_nsec += 1000000000L;
    if (left.tv_sec < 0) left = {0, 0};
    pollfd p{fd, events, 0};
    const int ready = real::ppoll(&p, 1, &left, nullptr);
    if (ready > 0) return 1;
    if (ready == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Whether the helper's process is gone is the kernel's to say, from its
// listening socket: a connect to a closed one is refused, and a connection
// made before it closed, not yet taken, is reset (ECONNRESET on the send or
// the receive). Either way the process ended without taking the request, so
// a request made while it is ending is told the same as one made after; a
// request it took and ended on without answering is told "gave no answer".
constexpr const char* kGone = "cannot be reached: its process is gone";

ModelAnswer unreachable(const std::string& who, const char* why) {
  std::string line = "devsim: " + who + " " + why + "\n";
  (void)!real::write(2, line.data(), line.size());
  return ModelAnswer{-EIO, {}, why};
}

}  // namespace

ModelAnswer ask_model(const char* socket_path, ModelRequest request, const std::string& path,
                      uint32_t unit, const uint8_t* payload, uint32_t size) {
  // Named as the configuration names it: an I2C device by its address in
  // hexadecimal, a GPIO model by its line.
  char where[32];
  if (request == ModelRequest::kGpioOutput || request == ModelRequest::kGpioReleased)
    snprintf(where, sizeof where, " line %u", static_cast<unsigned>(unit));
  else
    snprintf(where, sizeof where, ":0x%02x", static_cast<unsigned>(unit));
  const std::string who = "the model of " + path + where;
  ModelAnswer answer =
      ask_helper(socket_path, static_cast<uint32_t>(request), path, unit, payload, size, who);
  // A model's status is 0, or a failure's errno negated; anything else is
  // no answer of the model process.
  if (answer.status > 0 || answer.status < -4095) return unreachable(who, "gave an answer that is no status");
  return answer;
}

ModelAnswer ask_helper(const char* socket_path, uint32_t request, const std::string& path,
                       uint32_t unit, const uint8_t* payload, uint32_t size,
                       const std::string& who) {
  const Deadline deadline = model_deadline();
  if (!deadline.valid)
    return unreachable(who, ("was not asked: DEVSIM_MODEL_TIMEOUT=" + std::string(deadline.text) +
                             " is no number of seconds above 0 (2 when it is not set)")
                                .c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path)
    return unreachable(who, "has a socket path that is too long");
  std::strcpy(addr.sun_path, socket_path);
  OwnedSocket sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return unreachable(who, "cannot be reached: no socket");
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return unreachable(who, kGone);

  Header h{request, unit, static_cast<uint32_t>(path.size()), size};
  std::vector<uint8_t> out(sizeof h + path.size() + size);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, path.data(), path.size());
  if (size) std::memcpy(out.data() + sizeof h + path.size(), payload, size);

  // A model that hangs must not hang the program: the whole exchange has a
  // deadline.
  const timespec until = deadline_from_now(deadline.limit);
  // The request goes out in records of at most kRecord bytes (a larger
  // datagram than the socket's send buffer is refused by the kernel); the
  // helper knows its length from the header.
  for (size_t sent = 0; sent < out.size();) {
    const size_t part = out.size() - sent < kRecord ? out.size() - sent : kRecord;
    const ssize_t n = send(sock.get(), out.data() + sent, part, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(part)) {
      sent += part;
      continue;
    }
    if (n < 0 && errno == ECONNRESET) return unreachable(who, kGone);
    if (n >= 0 || (errno != EAGAIN && errno != EINTR))
      return unreachable(who, "cannot be reached: the request did not go out");
    if (const int ready = wait_for(sock.get(), POLLOUT, until); ready <= 0)
      return ready == 0 ? unreachable(who, ("did not answer within " + describe_deadline(deadline)).c_str())
                        : unreachable(who, "cannot be reached: poll failed");
  }

  // The answer: records of kRecord bytes up to one that is shorter (empty
  // when the answer fills its last record), all of them at most
  // kLongestAnswer.
  std::vector<uint8_t> in;
  while (true) {
    if (const int ready = wait_for(sock.get(), POLLIN, until); ready <= 0)
      return ready == 0 ? unreachable(who, ("did not answer within " + describe_deadline(deadline)).c_str())
                        : unreachable(who, "cannot be reached: poll failed");
    const size_t at = in.size();
    in.resize(at + kRecord);
    const ssize_t n = recv(sock.get(), in.data() + at, kRecord, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      in.resize(at);
      continue;
    }
    if (n < 0) return unreachable(who, errno == ECONNRESET ? kGone : "gave no answer");
    if (static_cast<size_t>(n) > kRecord) return unreachable(who, "gave an answer in a record too long");
    in.resize(at + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kRecord) break;
    if (in.size() > kLongestAnswer) return unreachable(who, "gave an answer too long");
  }
  if (in.size() < 4) return unreachable(who, "gave no answer");
  ModelAnswer answer;
  int32_t status;
  std::memcpy(&status, in.data(), 4);
  answer.status = status;
  answer.data.assign(in.begin() + 4, in.end());
  return answer;
}

}  // namespace devsim

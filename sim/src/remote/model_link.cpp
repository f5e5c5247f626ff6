#include "model_link.hpp"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "real_calls.hpp"

namespace devsim {

namespace {

// A descriptor that closes itself.
class OwnedSocket {
 public:
  explicit OwnedSocket(int fd) : fd_(fd) {}
  ~OwnedSocket() {
    if (fd_ >= 0) real::close(fd_);
  }
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The request header on the wire; little-endian fields of fixed width.
struct Header {
  uint32_t request;
  uint32_t unit;
  uint32_t path_len;
  uint32_t size;
};

int timeout_ms() {
  const char* text = getenv("DEVSIM_MODEL_TIMEOUT");
  double seconds = text && *text ? strtod(text, nullptr) : 2.0;
  return seconds > 0 ? static_cast<int>(seconds * 1000) : 2000;
}

ModelAnswer unreachable(const std::string& who, const char* why) {
  std::string line = "devsim: " + who + " " + why + "\n";
  (void)!real::write(2, line.data(), line.size());
  return ModelAnswer{-EIO, {}};
}

}  // namespace

ModelAnswer ask_model(const char* socket_path, ModelRequest request, const std::string& path,
                      uint32_t unit, const uint8_t* payload, uint32_t size) {
  return ask_helper(socket_path, static_cast<uint32_t>(request), path, unit, payload, size,
                    "the model of " + path + " (" + std::to_string(unit) + ")");
}

ModelAnswer ask_helper(const char* socket_path, uint32_t request, const std::string& path,
                       uint32_t unit, const uint8_t* payload, uint32_t size,
                       const std::string& who) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(socket_path) >= sizeof addr.sun_path)
    return unreachable(who, "has a socket path that is too long");
  std::strcpy(addr.sun_path, socket_path);
  OwnedSocket sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return unreachable(who, "cannot be reached: no socket");
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return unreachable(who, "cannot be reached: its process is gone");

  Header h{request, unit, static_cast<uint32_t>(path.size()), size};
  std::vector<uint8_t> out(sizeof h + path.size() + size);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + sizeof h, path.data(), path.size());
  if (size) std::memcpy(out.data() + sizeof h + path.size(), payload, size);
  if (send(sock.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return unreachable(who, "cannot be reached: the request did not go out");

  // A model that hangs must not hang the program: the answer has a deadline.
  pollfd p{sock.get(), POLLIN, 0};
  const int ms = timeout_ms();
  timespec limit{ms / 1000, (ms % 1000) * 1000000L};
  int ready;
  do ready = real::ppoll(&p, 1, &limit, nullptr);
  while (ready < 0 && errno == EINTR);
  if (ready == 0) return unreachable(who, "did not answer in time");
  if (ready < 0) return unreachable(who, "cannot be reached: poll failed");
  // The answer's size first: a replayed read's bytes come as hexadecimal
  // text, and no buffer is made larger than the answer needs.
  const ssize_t answer_size = recv(sock.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
  if (answer_size < 4) return unreachable(who, "gave no answer");
  if (answer_size > (1 << 20)) return unreachable(who, "gave an answer too long");
  std::vector<uint8_t> in(static_cast<size_t>(answer_size));
  ssize_t n = recv(sock.get(), in.data(), in.size(), 0);
  if (n < 4) return unreachable(who, "gave no answer");
  ModelAnswer answer;
  int32_t status;
  std::memcpy(&status, in.data(), 4);
  answer.status = status;
  answer.data.assign(in.begin() + 4, in.begin() + n);
  return answer;
}

}  // namespace devsim

// An open file descriptor with exactly one owner.
//
// Every descriptor the device layers open lives in one of these from the
// moment the kernel hands it out, so that no early return and no unwinding
// panic can leak it. It is movable and never copied; `release()` gives the
// number away for the rare owner that must close it in a special way.
#pragma once

#include <unistd.h>

#include <utility>

namespace lorv {

class OwnedFd {
 public:
  OwnedFd() noexcept = default;
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~OwnedFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Hands the descriptor over; this owner is empty afterwards.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  // Closes what is held (an error from close(2) is of no use here: Linux
  // frees the descriptor even when close reports one) and takes `fd`.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace lorv

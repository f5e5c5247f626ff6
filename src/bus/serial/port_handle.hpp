// An open serial port: a tty descriptor claimed for exclusive use, in raw
// blocking mode, with the speed and framing of its LineSettings.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <utility>

#include "binding/errtext/serial_error.hpp"
#include "bus/serial/line_settings.hpp"
#include "support/owned_fd.hpp"
#include "support/result.hpp"

namespace lorv {

class PortHandle {
 public:
  // Opens and configures the device at `path`:
  //   1. a path with a zero byte fails with EINVAL, before any system call;
  //   2. open(2) O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC (non-blocking so
  //      that a modem line without carrier cannot stall the open itself);
  //   3. TIOCEXCL: further opens by unprivileged processes fail with EBUSY;
  //   4. tcgetattr;
  //   5. CREAD | CLOCAL, cfmakeraw, tcsetattr(TCSANOW), then a read-back of
  //      the four flag words: tcsetattr succeeds if any change applied, so
  //      only the read-back tells whether all did ("Settings did not apply
  //      correctly"; a failed read-back counts as a mismatch);
  //   6. fcntl(F_SETFL, 0): blocking mode from here on;
  //   7.-9. TCGETS2, the line settings, TCSETS2;
  //  10. the handle.
  // Every failure after step 2 releases the descriptor as the destructor does.
  static Result<PortHandle, SerialError> open(std::string_view path, const LineSettings& line);

  PortHandle(PortHandle&& other) noexcept = default;
  PortHandle& operator=(PortHandle&& other) noexcept;
  PortHandle(const PortHandle&) = delete;
  PortHandle& operator=(const PortHandle&) = delete;

  // Release: TIOCNXCL, then close(2). Exclusive mode is a flag of the tty,
  // not of our descriptor: while any other file of the tty stays open it
  // would outlive our close and keep the next user out. A failure of either
  // call is ignored; the descriptor is gone afterwards in any case.
  // A copy of the handle in a forked child shares the tty and the claim of
  // the process that opened it: there the release only closes the copy's
  // descriptor, so that the child's exit does not open the port to others
  // while its opener still uses it.
  ~PortHandle();

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

 private:
  explicit PortHandle(OwnedFd fd) noexcept;
  void release() noexcept;

  OwnedFd fd_;
  pid_t claimed_by_;  // the process that set exclusive mode
};

}  // namespace lorv

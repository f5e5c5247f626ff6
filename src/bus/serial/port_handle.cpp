// The open sequence up to raw mode uses the C library's termios interface;
// the speed and framing go through termios2 in line_settings.cpp.
#include "bus/serial/port_handle.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace lorv {
namespace {

constexpr std::string_view kSettingsNotApplied = "Settings did not apply correctly";

bool same_flags(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

}  // namespace

Result<PortHandle, SerialError> PortHandle::open(std::string_view path, const LineSettings& line) {
  // The kernel takes the path as a C string, which cannot hold a zero.
  if (path.find('\0') != std::string_view::npos) return fail(SerialError::from_errno(EINVAL));
  const std::string c_path(path);

  // Non-blocking, so that a modem port waiting for carrier cannot hang the
  // open; O_NOCTTY so that the port never becomes our controlling terminal.
  const int fd = ::open(c_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return fail(SerialError::from_errno(errno));
  // From here on the handle owns the descriptor, and a failed step releases
  // it when `port` goes out of scope.
  PortHandle port{OwnedFd(fd)};

  // Exclusive use: a later open(2) by anyone without CAP_SYS_ADMIN gets
  // EBUSY. A file that is not a terminal fails here with ENOTTY.
  if (::ioctl(fd, TIOCEXCL) < 0) return fail(SerialError::from_errno(errno));

  termios wanted{};
  if (::tcgetattr(fd, &wanted) != 0) return fail(SerialError::from_errno(errno));

  // Receiver on, modem status lines ignored, then the C library's raw mode.
  // tcsetattr reports success if any part applied, so the flags are read
  // back and compared instead of trusting its result.
  wanted.c_cflag |= CREAD | CLOCAL;
  ::cfmakeraw(&wanted);
  (void)::tcsetattr(fd, TCSANOW, &wanted);
  termios applied{};
  if (::tcgetattr(fd, &applied) != 0 || !same_flags(wanted, applied)) {
    return fail(SerialError::unknown(std::string(kSettingsNotApplied)));
  }

  // From here on reads and writes block; the transfers never wait in them,
  // since each byte is preceded by a readiness check.
  if (::fcntl(fd, F_SETFL, 0) != 0) return fail(SerialError::from_errno(errno));

  // Speed and framing through termios2, which takes any rate (BOTHER).
  if (auto written = write_line_settings(fd, line); !written) {
    return fail(SerialError::from_errno(written.error()));
  }

  return port;
}

PortHandle::PortHandle(OwnedFd fd) noexcept : fd_(std::move(fd)), claimed_by_(::getpid()) {}

PortHandle& PortHandle::operator=(PortHandle&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    claimed_by_ = other.claimed_by_;
  }
  return *this;
}

PortHandle::~PortHandle() { release(); }

void PortHandle::release() noexcept {
  if (!fd_) return;
  if (::getpid() == claimed_by_) (void)::ioctl(fd_.get(), TIOCNXCL);
  fd_.reset();
}

}  // namespace lorv

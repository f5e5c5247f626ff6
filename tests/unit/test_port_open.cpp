// Opening and releasing a serial port: the failures of the open sequence,
// which must leave no descriptor behind, and the state of a port opened on
// a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fd_count.hpp"
#include "pty_pair.hpp"
#include "serial/port_handle.hpp"

namespace {

using lorv::PortHandle;
using testing_support::open_fd_count;

constexpr lorv::LineSettings k8N1{115'200, lorv::ByteSize::Eight, lorv::ParityMode::None,
                                  lorv::StopBitCount::One};

// Whether the tty behind `fd` is in exclusive mode.
int exclusive_mode(int fd) {
  int on = -1;
  if (::ioctl(fd, TIOCGEXCL, &on) != 0) return -1;
  return on;
}

TEST(PortHandle, OpenFailuresGiveTheirRecordAndLeaveNoDescriptor) {
  char regular[] = "/tmp/lorv-unit-regular-XXXXXX";
  const int made = ::mkstemp(regular);
  ASSERT_TRUE(made >= 0);
  ::close(made);
  auto pty = testing_support::PtyPair::open();
  ASSERT_TRUE(pty.master);

  struct Row {
    std::string path;
    std::string record;
  };
  const Row rows[] = {
      {regular, R"(Error { kind: Unknown, description: "Not a typewriter" })"},
      {"/dev/null", R"(Error { kind: Unknown, description: "Not a typewriter" })"},
      {"/nonexistent/lorv/ttyUSB9",
       R"(Error { kind: Io(NotFound), description: "No such file or directory" })"},
      // The part before the zero byte names a working tty: the open must not
      // get as far as the kernel.
      {pty.slave_path + std::string("\0x", 2),
       R"(Error { kind: Unknown, description: "Invalid argument" })"},
  };
  for (const auto& row : rows) {
    const int before = open_fd_count();
    auto port = PortHandle::open(row.path, k8N1);
    EXPECT_FALSE(port.has_value());
    if (!port) {
      EXPECT_EQ(port.error().record(), row.record);
    }
    EXPECT_EQ(open_fd_count(), before);
  }
  ::unlink(regular);
}

TEST(PortHandle, OpenPortIsExclusiveBlockingAndCloseOnExecUntilReleased) {
  auto pty = testing_support::PtyPair::open();
  ASSERT_TRUE(pty.master);
  // A second file of the same tty, to watch the tty's exclusive flag from
  // outside the handle.
  lorv::OwnedFd watcher(::open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(watcher);
  EXPECT_EQ(exclusive_mode(watcher.get()), 0);

  const int before = open_fd_count();
  {
    auto port = PortHandle::open(pty.slave_path, k8N1);
    ASSERT_TRUE(port.has_value());
    EXPECT_EQ(open_fd_count(), before + 1);
    EXPECT_EQ(exclusive_mode(watcher.get()), 1);
    EXPECT_EQ(::fcntl(port->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(::fcntl(port->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(open_fd_count(), before);
  // Cleared on release, although another file of the tty is still open.
  EXPECT_EQ(exclusive_mode(watcher.get()), 0);
}

TEST(PortHandle, MovingAPortMovesTheDescriptorAndAssignmentReleasesTheOldOne) {
  auto first_pty = testing_support::PtyPair::open();
  auto second_pty = testing_support::PtyPair::open();
  ASSERT_TRUE(first_pty.master);
  ASSERT_TRUE(second_pty.master);
  lorv::OwnedFd watch_first(::open(first_pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(watch_first);

  const int before = open_fd_count();
  {
    auto first = PortHandle::open(first_pty.slave_path, k8N1);
    auto second = PortHandle::open(second_pty.slave_path, k8N1);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    const int second_fd = second->fd();
    {
      PortHandle moved(std::move(*first));
      EXPECT_EQ(first->fd(), -1);
      EXPECT_EQ(exclusive_mode(watch_first.get()), 1);
      moved = std::move(*second);
      EXPECT_EQ(moved.fd(), second_fd);
      EXPECT_EQ(exclusive_mode(watch_first.get()), 0);
      EXPECT_EQ(open_fd_count(), before + 1);
    }
    EXPECT_EQ(open_fd_count(), before);
  }
  EXPECT_EQ(open_fd_count(), before);
}

// Drops CAP_SYS_ADMIN, which lets a privileged process open a tty in
// exclusive mode anyway, from this process.
bool drop_sys_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (CAP_SYS_ADMIN % 32);
  data[CAP_SYS_ADMIN / 32].effective &= ~bit;
  data[CAP_SYS_ADMIN / 32].permitted &= ~bit;
  data[CAP_SYS_ADMIN / 32].inheritable &= ~bit;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// In a child without the privilege: a second open of a held port fails with
// EBUSY (leaving nothing open) and succeeds once the first is released.
int exclusive_open_in_child(const std::string& path) {
  if (!drop_sys_admin()) return 10;
  auto first = PortHandle::open(path, k8N1);
  if (!first) return 11;
  const int before = open_fd_count();
  auto refused = PortHandle::open(path, k8N1);
  if (refused) return 12;
  if (refused.error().record() !=
      R"(Error { kind: Unknown, description: "Device or resource busy" })") {
    std::fprintf(stderr, "got %s\n", refused.error().record().c_str());
    return 13;
  }
  if (open_fd_count() != before) return 14;
  { PortHandle released = std::move(*first); }
  auto again = PortHandle::open(path, k8N1);
  return again ? 0 : 15;
}

TEST(PortHandle, SecondOpenOfAHeldPortIsBusyWithoutPrivilege) {
  auto pty = testing_support::PtyPair::open();
  ASSERT_TRUE(pty.master);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_TRUE(child >= 0);
  if (child == 0) ::_exit(exclusive_open_in_child(pty.slave_path));
  int status = 0;
  ASSERT_TRUE(::waitpid(child, &status, 0) == child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

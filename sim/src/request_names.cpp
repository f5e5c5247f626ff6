/*
 * Translates ioctl numbers and fcntl commands into the kernel's macro names, and checks names
 * given from outside against the same tables. A number that is in no table gets a name spelled
 * from the number itself, and known_request() accepts that spelling too. A name added to a table
 * is thus both produced and accepted from then on.
 */
#include "request_names.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>

#include <cstdio>
#include <cstring>

namespace devsim {

namespace {

struct Named {
  unsigned long number;
  const char* name;
};

// The table is searched from the top and the first match wins, so of two macros with the same
// number only the earlier one would be returned.
const Named kIoctls[] = {
    {I2C_RETRIES, "I2C_RETRIES"},
    {I2C_TIMEOUT, "I2C_TIMEOUT"},
    {I2C_SLAVE, "I2C_SLAVE"},
    {I2C_SLAVE_FORCE, "I2C_SLAVE_FORCE"},
    {I2C_TENBIT, "I2C_TENBIT"},
    {I2C_FUNCS, "I2C_FUNCS"},
    {I2C_RDWR, "I2C_RDWR"},
    {I2C_PEC, "I2C_PEC"},
    {I2C_SMBUS, "I2C_SMBUS"},
    {GPIO_GET_CHIPINFO_IOCTL, "GPIO_GET_CHIPINFO_IOCTL"},
    {GPIO_GET_LINEINFO_IOCTL, "GPIO_GET_LINEINFO_IOCTL"},
    {GPIO_GET_LINEHANDLE_IOCTL, "GPIO_GET_LINEHANDLE_IOCTL"},
    {GPIO_GET_LINEEVENT_IOCTL, "GPIO_GET_LINEEVENT_IOCTL"},
    {GPIO_GET_LINEINFO_WATCH_IOCTL, "GPIO_GET_LINEINFO_WATCH_IOCTL"},
    {GPIO_GET_LINEINFO_UNWATCH_IOCTL, "GPIO_GET_LINEINFO_UNWATCH_IOCTL"},
    {GPIOHANDLE_GET_LINE_VALUES_IOCTL, "GPIOHANDLE_GET_LINE_VALUES_IOCTL"},
    {GPIOHANDLE_SET_LINE_VALUES_IOCTL, "GPIOHANDLE_SET_LINE_VALUES_IOCTL"},
    {GPIOHANDLE_SET_CONFIG_IOCTL, "GPIOHANDLE_SET_CONFIG_IOCTL"},
    {GPIO_V2_GET_LINEINFO_IOCTL, "GPIO_V2_GET_LINEINFO_IOCTL"},
    {GPIO_V2_GET_LINEINFO_WATCH_IOCTL, "GPIO_V2_GET_LINEINFO_WATCH_IOCTL"},
    {GPIO_V2_GET_LINE_IOCTL, "GPIO_V2_GET_LINE_IOCTL"},
    {GPIO_V2_LINE_SET_CONFIG_IOCTL, "GPIO_V2_LINE_SET_CONFIG_IOCTL"},
    {GPIO_V2_LINE_GET_VALUES_IOCTL, "GPIO_V2_LINE_GET_VALUES_IOCTL"},
    {GPIO_V2_LINE_SET_VALUES_IOCTL, "GPIO_V2_LINE_SET_VALUES_IOCTL"},
    {TCGETS, "TCGETS"},
    {TCSETS, "TCSETS"},
    {TCSETSW, "TCSETSW"},
    {TCSETSF, "TCSETSF"},
    {TCGETS2, "TCGETS2"},
    {TCSETS2, "TCSETS2"},
    {TCSETSW2, "TCSETSW2"},
    {TCSETSF2, "TCSETSF2"},
    {TCSBRK, "TCSBRK"},
    {TCXONC, "TCXONC"},
    {TCFLSH, "TCFLSH"},
    {TIOCEXCL, "TIOCEXCL"},
    {TIOCNXCL, "TIOCNXCL"},
    {TIOCGEXCL, "TIOCGEXCL"},
    {TIOCSCTTY, "TIOCSCTTY"},
    {TIOCOUTQ, "TIOCOUTQ"},
    {FIONREAD, "FIONREAD"},
    {TIOCMGET, "TIOCMGET"},
    {TIOCMBIS, "TIOCMBIS"},
    {TIOCMBIC, "TIOCMBIC"},
    {TIOCMSET, "TIOCMSET"},
    {TIOCGWINSZ, "TIOCGWINSZ"},
    {TIOCSWINSZ, "TIOCSWINSZ"},
    {TIOCGPTN, "TIOCGPTN"},
    {TIOCSPTLCK, "TIOCSPTLCK"},
    {TIOCGPTPEER, "TIOCGPTPEER"},
    {TCGETX, "TCGETX"},
    {FIONBIO, "FIONBIO"},
    {FIOCLEX, "FIOCLEX"},
    {FIONCLEX, "FIONCLEX"},
    {FIOASYNC, "FIOASYNC"},
};

const Named kFcntls[] = {
    {F_DUPFD, "F_DUPFD"},
    {F_GETFD, "F_GETFD"},
    {F_SETFD, "F_SETFD"},
    {F_GETFL, "F_GETFL"},
    {F_SETFL, "F_SETFL"},
    {F_GETLK, "F_GETLK"},
    {F_SETLK, "F_SETLK"},
    {F_SETLKW, "F_SETLKW"},
    {F_DUPFD_CLOEXEC, "F_DUPFD_CLOEXEC"},
    {F_OFD_GETLK, "F_OFD_GETLK"},
    {F_OFD_SETLK, "F_OFD_SETLK"},
    {F_OFD_SETLKW, "F_OFD_SETLKW"},
};

// These requests have no number to look up. The strings must equal the names under which the calls
// are logged, such as "open", "close" and "ppoll" in the simulator.
const char* const kCalls[] = {"open", "close", "read", "write", "ppoll", "poll", "select", "pselect6"};

}  // namespace

std::string ioctl_name(unsigned long request) {
  for (const auto& n : kIoctls)
    if (n.number == request) return n.name;
  char buf[32];
  // The longest result, with 16 hexadecimal digits, takes 26 bytes with its terminating zero, so
  // 32 are enough.
  std::snprintf(buf, sizeof buf, "ioctl(0x%lx)", request);
  return buf;
}

std::string fcntl_name(int cmd) {
  // A negative command becomes a huge unsigned number in the comparison, matches nothing, and
  // comes out as "fcntl(-1)".
  for (const auto& n : kFcntls)
    if (n.number == static_cast<unsigned long>(cmd)) return n.name;
  return "fcntl(" + std::to_string(cmd) + ")";
}

// An action that is none of the three gives null, so the caller has to check before making a
// string of it.
const char* tcsetattr_request(int action) {
  switch (action) {
    case TCSANOW: return "TCSETS";
    case TCSADRAIN: return "TCSETSW";
    case TCSAFLUSH: return "TCSETSF";
    default: return nullptr;
  }
}

bool known_request(const std::string& name) {
  for (const auto& n : kIoctls)
    if (name == n.name) return true;
  for (const auto& n : kFcntls)
    if (name == n.name) return true;
  for (const char* c : kCalls)
    if (name == c) return true;
  // Searching backwards from position 0 is a test of the beginning only: "ioctl(0x1234)" passes by
  // its first eight characters.
  return name.rfind("ioctl(0x", 0) == 0 || name.rfind("fcntl(", 0) == 0;
}

}  // namespace devsim

#include "request_names.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace devsim {

namespace {

struct Named {
  unsigned long number;
  const char* name;
};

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

const char* const kCalls[] = {"open",     "close",      "read",        "write",
                              "ppoll",    "poll",       "select",      "pselect6",
                              "epoll_wait", "epoll_pwait", "epoll_pwait2"};

// Every name, numbered in table order: ioctls, fcntls, calls.
const std::vector<const char*>& all_names() {
  static const std::vector<const char*>* names = [] {
    auto* v = new std::vector<const char*>();
    for (const auto& n : kIoctls) v->push_back(n.name);
    for (const auto& n : kFcntls) v->push_back(n.name);
    for (const char* c : kCalls) v->push_back(c);
    return v;
  }();
  return *names;
}

const std::unordered_map<std::string_view, uint16_t>& codes() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, uint16_t>();
    const auto& names = all_names();
    for (size_t i = 0; i < names.size(); ++i) m->emplace(names[i], static_cast<uint16_t>(i));
    return m;
  }();
  return *map;
}

// The number in "ioctl(0x...)" or "fcntl(...)", when `name` is exactly such a text.
bool number_in(std::string_view name, std::string_view prefix, int base, uint32_t& number) {
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
      name.back() != ')' || name.size() > 40)
    return false;
  char digits[48];
  const size_t n = name.size() - prefix.size() - 1;
  std::memcpy(digits, name.data() + prefix.size(), n);
  digits[n] = '\0';
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  if (end != digits + n || v > 0xFFFFFFFFull || digits[0] == '-' || digits[0] == '+') return false;
  number = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

uint16_t request_code(std::string_view name, uint32_t& number) {
  const auto& map = codes();
  if (auto it = map.find(name); it != map.end()) return it->second;
  // Written back by request_name exactly as ioctl_name and fcntl_name write them.
  if (number_in(name, "ioctl(0x", 16, number) &&
      ioctl_name(number) == name)
    return kRequestIoctlNumber;
  if (number_in(name, "fcntl(", 10, number) &&
      fcntl_name(static_cast<int>(number)) == name)
    return kRequestFcntlNumber;
  return kRequestInline;
}

std::string request_name(uint16_t code, uint32_t number) {
  if (code == kRequestIoctlNumber) return ioctl_name(number);
  if (code == kRequestFcntlNumber) return fcntl_name(static_cast<int>(number));
  const auto& names = all_names();
  return code < names.size() ? names[code] : "?";
}

uint32_t request_names_id() {
  uint32_t h = 2166136261u;
  for (const char* name : all_names())
    for (const char* c = name;; ++c) {
      h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
      if (!*c) break;
    }
  return h;
}

std::string ioctl_name(unsigned long request) {
  for (const auto& n : kIoctls)
    if (n.number == request) return n.name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "ioctl(0x%lx)", request);
  return buf;
}

std::string fcntl_name(int cmd) {
  for (const auto& n : kFcntls)
    if (n.number == static_cast<unsigned long>(cmd)) return n.name;
  return "fcntl(" + std::to_string(cmd) + ")";
}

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
  return name.rfind("ioctl(0x", 0) == 0 || name.rfind("fcntl(", 0) == 0;
}

}  // namespace devsim

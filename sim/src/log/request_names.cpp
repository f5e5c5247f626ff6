/*
 * Translates between request numbers, the compact codes that a RequestId carries and the names
 * people read. A code is a position in one sequence made of three tables: calls, then ioctls, then
 * fcntls. An ioctl or fcntl number outside the tables travels under a marker code and is spelled
 * out as text. Numbers become codes through an array sorted at compile time or a short scan, while
 * the name list and its reverse map are built on first use. Inserting or moving a table entry
 * shifts the codes behind it, so request_names_id() hashes the names in order.
 */
#include "request_names.hpp"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>

#include <algorithm>
#include <array>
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

// Position decides the code: I2C_RETRIES at index 0 gets 11, I2C_TIMEOUT gets 12.
constexpr Named kIoctls[] = {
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

constexpr Named kFcntls[] = {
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

// In the order of CallRequest.
const char* const kCalls[] = {"open",     "close",      "read",        "write",
                              "ppoll",    "poll",       "select",      "pselect6",
                              "epoll_wait", "epoll_pwait", "epoll_pwait2"};
// Eleven names against a last enumerator of 10: this catches a call added on one side only, but
// not two names swapped.
static_assert(std::size(kCalls) == static_cast<size_t>(CallRequest::kEpollPwait2) + 1);
constexpr uint16_t kFirstIoctl = std::size(kCalls);
// 11 calls and 55 ioctls put the first fcntl, F_DUPFD, at code 66.
constexpr uint16_t kFirstFcntl = kFirstIoctl + std::size(kIoctls);

// Every name, numbered in table order: calls, ioctls, fcntls.
const std::vector<const char*>& all_names() {
  // Allocated once and never freed, so the names stay usable while the process exits.
  static const std::vector<const char*>* names = [] {
    auto* v = new std::vector<const char*>();
    for (const char* c : kCalls) v->push_back(c);
    for (const auto& n : kIoctls) v->push_back(n.name);
    for (const auto& n : kFcntls) v->push_back(n.name);
    return v;
  }();
  return *names;
}

// The known ioctls by number, for the request path: a binary search.
struct Numbered {
  uint32_t number;
  uint16_t code;
};
// Sorted by the compiler, so the first lookup costs no more than later ones. The code is stored
// with the number because sorting loses the table position.
constexpr auto kIoctlsByNumber = [] {
  std::array<Numbered, std::size(kIoctls)> a{};
  for (size_t i = 0; i < a.size(); ++i)
    a[i] = Numbered{static_cast<uint32_t>(kIoctls[i].number), static_cast<uint16_t>(kFirstIoctl + i)};
  // Of two names for one number the first in the table is the one shown.
  std::ranges::sort(a, [](Numbered x, Numbered y) {
    return x.number != y.number ? x.number < y.number : x.code < y.code;
  });
  return a;
}();

const std::unordered_map<std::string_view, uint16_t>& codes() {
  static const auto* map = [] {
    // The keys are views of string literals, which live as long as the program, so nothing is
    // copied.
    auto* m = new std::unordered_map<std::string_view, uint16_t>();
    const auto& names = all_names();
    for (size_t i = 0; i < names.size(); ++i) m->emplace(names[i], static_cast<uint16_t>(i));
    return m;
  }();
  return *map;
}

// The number in "ioctl(0x...)" or "fcntl(...)", when `name` is exactly such a text.
bool number_in(std::string_view name, std::string_view prefix, int base, uint32_t& number) {
  // At least one character must stand between prefix and parenthesis. The limit of 40 keeps the
  // copy below within `digits`: after "ioctl(0x" at most 31 characters remain.
  if (name.size() <= prefix.size() + 1 || name.substr(0, prefix.size()) != prefix ||
      name.back() != ')' || name.size() > 40)
    return false;
  char digits[48];
  const size_t n = name.size() - prefix.size() - 1;
  std::memcpy(digits, name.data() + prefix.size(), n);
  // strtoull needs a terminated string, which a string_view does not promise.
  digits[n] = '\0';
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits, &end, base);
  // Stopping before the end means a stray character. An overflowing text yields the largest
  // unsigned long long, so the range test refuses it too. Signs are refused here because strtoull
  // would accept them.
  if (end != digits + n || v > 0xFFFFFFFFull || digits[0] == '-' || digits[0] == '+') return false;
  number = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

RequestId request_id(std::string_view name) {
  const auto& map = codes();
  if (auto it = map.find(name); it != map.end()) return RequestId{it->second, 0, 0};
  // number_in also accepts spellings the log does not write, such as leading zeros, so the text is
  // made again and compared. "ioctl(0x703)" fails this way: that number is I2C_SLAVE and is
  // written by name.
  uint32_t number = 0;
  // Written back by request_name exactly as ioctl_name and fcntl_name write them.
  if (number_in(name, "ioctl(0x", 16, number) && ioctl_name(number) == name)
    return RequestId{kRequestIoctlNumber, 0, number};
  if (number_in(name, "fcntl(", 10, number) && fcntl_name(static_cast<int>(number)) == name)
    return RequestId{kRequestFcntlNumber, 0, number};
  return RequestId{kRequestInline, 0, 0};
}

std::string request_name(RequestId request) {
  // The marker codes lie far above the table codes and must be tested first, or they would end as
  // "?" below, as kRequestInline does.
  if (request.code == kRequestIoctlNumber) return ioctl_name(request.number);
  if (request.code == kRequestFcntlNumber) return fcntl_name(static_cast<int>(request.number));
  const auto& names = all_names();
  return request.code < names.size() ? names[request.code] : "?";
}

RequestId ioctl_request(unsigned long request) {
  // The kernel takes the request as an unsigned int.
  const auto number = static_cast<uint32_t>(request);
  const auto* it = std::ranges::lower_bound(kIoctlsByNumber, number, {}, &Numbered::number);
  // lower_bound stops at the first number not below the wanted one, which for an unknown request
  // is a neighbour or the end; hence both tests.
  if (it != kIoctlsByNumber.end() && it->number == number) return RequestId{it->code, 0, 0};
  return RequestId{kRequestIoctlNumber, 0, number};
}

RequestId fcntl_request(int cmd) {
  for (size_t i = 0; i < std::size(kFcntls); ++i)
    if (kFcntls[i].number == static_cast<unsigned long>(cmd))
      return RequestId{static_cast<uint16_t>(kFirstFcntl + i), 0, 0};
  // A negative command keeps its bits here, and request_name casts them back: -1 is stored as
  // 0xFFFFFFFF and shown as "fcntl(-1)".
  return RequestId{kRequestFcntlNumber, 0, static_cast<uint32_t>(cmd)};
}

// A 32-bit FNV-1a hash over the names in code order. The request numbers themselves are not
// hashed.
uint32_t request_names_id() {
  uint32_t h = 2166136261u;
  for (const char* name : all_names())
    for (const char* c = name;; ++c) {
      h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
      // Leaving only after the NUL is mixed in keeps name boundaries in the hash: "ab", "c"
      // differs from "a", "bc".
      if (!*c) break;
    }
  return h;
}

std::string ioctl_name(unsigned long request) {
  for (const auto& n : kIoctls)
    if (n.number == request) return n.name;
  // The longest text, with 16 hex digits, takes 26 bytes including the NUL.
  char buf[32];
  std::snprintf(buf, sizeof buf, "ioctl(0x%lx)", request);
  return buf;
}

std::string fcntl_name(int cmd) {
  for (const auto& n : kFcntls)
    if (n.number == static_cast<unsigned long>(cmd)) return n.name;
  return "fcntl(" + std::to_string(cmd) + ")";
}

unsigned long tcsetattr_request(int action) {
  switch (action) {
    case TCSANOW: return TCSETS;
    case TCSADRAIN: return TCSETSW;
    case TCSAFLUSH: return TCSETSF;
    // No tcsetattr request has the number 0, so a caller can tell an invalid action by it.
    default: return 0;
  }
}

bool known_request(const std::string& name) {
  for (const auto& n : kIoctls)
    if (name == n.name) return true;
  for (const auto& n : kFcntls)
    if (name == n.name) return true;
  for (const char* c : kCalls)
    if (name == c) return true;
  // With position 0, rfind can match only at the start, so this is a prefix test.
  return name.rfind("ioctl(0x", 0) == 0 || name.rfind("fcntl(", 0) == 0;
}

}  // namespace devsim

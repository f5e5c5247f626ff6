// The kernel's names of the requests the simulator knows. The log records
// them and fault injection is addressed by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "world_layout.hpp"

namespace devsim {

// Requests go by number (RequestId, world_layout.hpp) from the stand-in to
// the log; their names are made only where people read or write them: the
// log's decoded entries, devsim.fail() and the log settings.

// A request as a log record keeps it: the number of a known name, or one of
// the codes below with `number` (an ioctl or fcntl not known by name);
// kRequestInline is the code of a name that no request carries.
inline constexpr uint16_t kRequestIoctlNumber = 0xFFFD;
inline constexpr uint16_t kRequestFcntlNumber = 0xFFFE;
inline constexpr uint16_t kRequestInline = 0xFFFF;

// The requests that are calls of their own, numbered first.
enum class CallRequest : uint16_t {
  kOpen,
  kClose,
  kRead,
  kWrite,
  kPpoll,
  kPoll,
  kSelect,
  kPselect6,
  kEpollWait,
  kEpollPwait,
  kEpollPwait2,
};
constexpr RequestId call_request(CallRequest call) {
  return RequestId{static_cast<uint16_t>(call), 0, 0};
}
// An ioctl request or fcntl command by its number.
RequestId ioctl_request(unsigned long request);
RequestId fcntl_request(int cmd);
// The ioctl that tcsetattr(3) issues for an `optional_actions` value, or 0.
unsigned long tcsetattr_request(int action);

// The macro name of an ioctl request, or "ioctl(0x...)" for one not known.
std::string ioctl_name(unsigned long request);
// The name of an fcntl command, or "fcntl(<n>)".
std::string fcntl_name(int cmd);
// Whether `name` is a request that the log can hold (and so a fault can hit).
bool known_request(const std::string& name);
// The request of a name as request_name() writes it; any other name is
// kRequestInline, which no request carries.
RequestId request_id(std::string_view name);
std::string request_name(RequestId request);
// Changes whenever the numbering of the names does.
uint32_t request_names_id();

}  // namespace devsim

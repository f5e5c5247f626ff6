// The kernel's names of the requests the simulator knows. The log records
// them and fault injection is addressed by them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devsim {

// The macro name of an ioctl request, or "ioctl(0x...)" for one not known.
std::string ioctl_name(unsigned long request);
// The name of an fcntl command, or "fcntl(<n>)".
std::string fcntl_name(int cmd);
// The request that tcsetattr(3) issues for an `optional_actions` value.
const char* tcsetattr_request(int action);
// Whether `name` is a request that the log can hold (and so a fault can hit).
bool known_request(const std::string& name);

// A request name as a log record keeps it: the number of a known name, or
// one of the codes below with `number` (an ioctl or fcntl not known by name)
// or with the name itself kept beside the record.
inline constexpr uint16_t kRequestIoctlNumber = 0xFFFD;
inline constexpr uint16_t kRequestFcntlNumber = 0xFFFE;
inline constexpr uint16_t kRequestInline = 0xFFFF;
uint16_t request_code(std::string_view name, uint32_t& number);
// The name back from a code other than kRequestInline.
std::string request_name(uint16_t code, uint32_t number);
// Changes whenever the numbering of the names does.
uint32_t request_names_id();

}  // namespace devsim

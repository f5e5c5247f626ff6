// The kernel's names of the requests the simulator knows. The log records
// them and fault injection is addressed by them.
#pragma once

#include <string>

namespace devsim {

// The macro name of an ioctl request, or "ioctl(0x...)" for one not known.
std::string ioctl_name(unsigned long request);
// The name of an fcntl command, or "fcntl(<n>)".
std::string fcntl_name(int cmd);
// The request that tcsetattr(3) issues for an `optional_actions` value.
const char* tcsetattr_request(int action);
// Whether `name` is a request that the log can hold (and so a fault can hit).
bool known_request(const std::string& name);

}  // namespace devsim

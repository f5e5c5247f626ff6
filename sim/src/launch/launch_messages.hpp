// The launcher's own messages: under the name it is known by, and a
// refusal that ends it with its status.
#pragma once

#include <string>

namespace devsim::launch {

// The name the messages give the launcher: $DEVSIM_PROG (sim/run sets it),
// else devsim-run.
std::string prog();

// Says `message` on stderr and ends the launcher with `status`.
[[noreturn]] void refuse(const std::string& message, int status);

}  // namespace devsim::launch

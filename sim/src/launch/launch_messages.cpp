/*
 * Names the launcher and ends it on a refusal; exit() unwinds no caller, so clean-up comes first.
 */
#include "launch_messages.hpp"

#include <cstdio>
#include <cstdlib>

#include "launch_environment.hpp"

namespace devsim::launch {

std::string prog() { return env_or("DEVSIM_PROG", "devsim-run"); }

void refuse(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

}  // namespace devsim::launch

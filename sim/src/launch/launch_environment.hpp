// The environment: the launcher's settings in its own, and the one the
// command runs with (the world, the library, the library preloaded).
#pragma once

#include <string>
#include <vector>

namespace devsim::launch {

// The variable `name`, or `fallback` when it is unset or empty.
std::string env_or(const char* name, const char* fallback);

// The launcher's environment as the command gets it: DEVSIM_WORLD `world`,
// DEVSIM_LIBRARY and the preload `lib`, no DEVSIM_CONFIG. Sanitizer runtimes
// stay first in LD_PRELOAD; the simulator goes right after them, before
// every other entry already there.
std::vector<std::string> command_environment(const std::string& world, const std::string& lib);

}  // namespace devsim::launch

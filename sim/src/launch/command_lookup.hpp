// Where the command is: the file a shell would run (to look at it before
// the run starts), and the files an exec tries, in order, as subprocess's
// exec does.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devsim::launch {

// The file the command names, found as a shell finds it (on $PATH, or the
// system's default path without one); nothing when there is none.
std::optional<std::string> which(const std::string& command);

// The files an exec of the command tries, in order.
std::vector<std::string> exec_candidates(const std::string& command);

}  // namespace devsim::launch

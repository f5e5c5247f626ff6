// Paths as text, as Python's os.path makes them: the launcher's paths must
// be the very ones the Python launcher would give the command.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devsim::launch {

// os.path.abspath (normalised as os.path.normpath does): nothing when the
// current folder cannot be had.
std::optional<std::string> absolute(const std::string& p);
// os.path.dirname.
std::string dirname(const std::string& p);
// `name` in `dir` (an empty `dir`: the current folder).
std::string joined(const std::string& dir, const std::string& name);
// The folders of a ':'-separated list, an empty one included.
std::vector<std::string> split_path(const std::string& path);

}  // namespace devsim::launch

// The command's run: forked with the world's environment, ended with the
// launcher however the launcher ends, its exec's failure reported back, the
// launcher passing on what it is sent while it waits for the command.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devsim::launch {

// Runs the command (`found`: the file `which` found for it, tried first)
// with `environment`; its status (negative: the signal it died of), or the
// exec's errno in `exec_error`. An ending signal that came before it
// started ends the launcher after `finish`.
int run_command(char** command, const std::optional<std::string>& found, const std::vector<std::string>& environment,
                const std::function<void()>& finish, int& exec_error);

}  // namespace devsim::launch

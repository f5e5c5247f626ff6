// The launcher's command line: the options it runs a run with itself
// (--config, --world, --log, --log-file, then the command), read as the
// Python launcher reads them. Anything else (another option, -h, a
// subcommand, a --log choice it does not take) reads as nothing, and the
// run goes to the Python launcher, whose messages explain it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace devsim::launch {

struct Options {
  std::string config, world, log_file;
  std::vector<std::string> log;
  int command = 0;  // the index of the command in argv
};

std::optional<Options> parse_options(int argc, char** argv);

// What the --log choices ask of the library's log.
struct LogPlan {
  int enabled = 1;
  unsigned long long keep = 0;
  std::optional<std::string> path, request;  // path: absolute
};

std::optional<LogPlan> log_plan(const std::vector<std::string>& choices);

}  // namespace devsim::launch

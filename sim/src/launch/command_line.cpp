/*
 * Reads argv into the launcher's settings and the index of the command, and reads the log choices
 * into a plan. Both functions give an empty optional at the first thing they do not take, so a
 * caller gets a whole result or none. parse_options only collects the log choices; log_plan judges
 * them in the order given, so a later path replaces an earlier one.
 */
#include "command_line.hpp"

#include <string_view>

#include "file_paths.hpp"

namespace devsim::launch {

// The options this launcher takes; nothing for any other.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "model-from-recording") return std::nullopt;
  while (i < argc) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h") return std::nullopt;
    if (arg.substr(0, 2) != "--") break;
    // Only the first equals sign splits: --config=a=b gives the name config and the value a=b.
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                          : arg.find('=') - 2);
    std::string* single = name == "config"     ? &o.config
                          : name == "world"    ? &o.world
                          : name == "log-file" ? &o.log_file
                                               : nullptr;
    if (!single && name != "log") return std::nullopt;
    std::string value;
    if (arg.find('=') != std::string_view::npos) {
      value = arg.substr(arg.find('=') + 1);
      i += 1;
    } else if (i + 1 < argc) {
      value = argv[i + 1];
      i += 2;
    } else {
      return std::nullopt;
    }
    if (single) *single = value;
    else o.log.push_back(value);
  }
  // A command is required, so options alone, or a closing -- with nothing after it, read as
  // nothing.
  if (i >= argc) return std::nullopt;
  o.command = i;
  return o;
}

std::optional<LogPlan> log_plan(const std::vector<std::string>& choices) {
  LogPlan plan;
  for (const std::string& choice : choices) {
    const size_t eq = choice.find('=');
    const std::string key = choice.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : choice.substr(eq + 1);
    if (choice == "off") {
      plan.enabled = 0;
    } else if (eq != std::string::npos && key == "keep" && !value.empty() && value.size() <= 18 &&
               value.find_first_not_of("0123456789") == std::string::npos && std::stoull(value) > 0) {
      // The limit of 18 digits keeps std::stoull from overflowing, and keep=0 is refused.
      plan.keep = std::stoull(value);
    } else if (eq != std::string::npos && key == "path" && !value.empty()) {
      auto where = absolute(value);
      // absolute keeps exactly two leading slashes, so //a/b is refused here while ///a/b has
      // already become /a/b.
      if (!where || where->substr(0, 2) == "//") return std::nullopt;
      plan.path = *where;
    } else if (eq != std::string::npos && key == "request" && !value.empty()) {
      plan.request = value;
    } else {
      return std::nullopt;
    }
  }
  return plan;
}

}  // namespace devsim::launch

/*
 * Makes the environment the command starts with out of the launcher's own, which stays unchanged.
 * command_environment() copies all but the variables it settles itself and appends its values for
 * them, with preload_list() placing the library among the entries LD_PRELOAD had.
 */
#include "launch_environment.hpp"

#include <cstdlib>
#include <string_view>

#include "file_paths.hpp"

extern char** environ;

namespace devsim::launch {
namespace {

bool sanitizer(std::string_view entry) {
  // Without a slash rfind gives npos, and npos + 1 is 0: the whole entry.
  const std::string_view base = entry.substr(entry.rfind('/') + 1);
  for (std::string_view s : {"libasan", "libtsan", "libubsan", "liblsan", "libhwasan", "libclang_rt."})
    if (base.substr(0, s.size()) == s) return true;
  return false;
}

// Sanitizer runtimes first, then the simulator, then the rest.
std::string preload_list(const std::string& lib, std::string current) {
  // The dynamic linker takes spaces as separators too.
  for (char& c : current)
    if (c == ' ') c = ':';
  std::vector<std::string> first, rest;
  for (const std::string& entry : split_path(current)) {
    // Dropping `lib` here keeps it from being listed twice when a launch runs inside another.
    if (entry.empty() || entry == lib) continue;
    (sanitizer(entry) ? first : rest).push_back(entry);
  }
  first.push_back(lib);
  first.insert(first.end(), rest.begin(), rest.end());
  std::string out;
  for (size_t i = 0; i < first.size(); ++i) out += (i ? ":" : "") + first[i];
  return out;
}

}  // namespace

std::string env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

std::vector<std::string> command_environment(const std::string& world, const std::string& lib) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view key = entry.substr(0, entry.find('='));
    // Left out so that no name stands twice in the block.
    if (key == "DEVSIM_CONFIG" || key == "DEVSIM_WORLD" || key == "DEVSIM_LIBRARY" || key == "LD_PRELOAD") continue;
    env.emplace_back(entry);
  }
  const char* preload = getenv("LD_PRELOAD");
  env.push_back("DEVSIM_WORLD=" + world);
  env.push_back("DEVSIM_LIBRARY=" + lib);
  env.push_back("LD_PRELOAD=" + preload_list(lib, preload ? preload : ""));
  return env;
}

}  // namespace devsim::launch

/*
 * Finds a command's file in two ways: which tests the directories in order and returns the first
 * file that can run, while exec_candidates tests nothing and leaves the trying to execve. A
 * command with a slash skips the search in both.
 */
#include "command_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "file_paths.hpp"

namespace devsim::launch {
namespace {

bool runnable(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && access(file.c_str(), X_OK) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> which(const std::string& command) {
  if (command.find('/') != std::string::npos) return runnable(command) ? std::optional(command) : std::nullopt;
  std::string path;
  if (const char* p = getenv("PATH")) {
    path = p;
  } else {
    char buf[1024];
    size_t n = confstr(_CS_PATH, buf, sizeof buf);
    // confstr returns the size it needs, so a larger value than the buffer means a cut string.
    path = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
  }
  if (path.empty()) return std::nullopt;
  std::set<std::string> seen;
  for (const std::string& dir : split_path(path)) {
    if (!seen.insert(dir).second) continue;
    const std::string file = joined(dir, command);
    if (runnable(file)) return file;
  }
  return std::nullopt;
}

std::vector<std::string> exec_candidates(const std::string& command) {
  if (command.find('/') != std::string::npos) return {command};
  const char* path = getenv("PATH");
  std::vector<std::string> files;
  // An empty entry gives the bare name, which execve looks up in the current directory.
  for (const std::string& dir : split_path(path ? path : "/bin:/usr/bin")) files.push_back(joined(dir, command));
  return files;
}

}  // namespace devsim::launch

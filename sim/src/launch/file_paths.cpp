/*
 * Works on paths as text: makes them absolute and normal, takes them apart and joins them. Only
 * getcwd asks the system, so symbolic links are not resolved and a/link/.. becomes a wherever the
 * link leads.
 */
#include "file_paths.hpp"

#include <unistd.h>

#include <string_view>

namespace devsim::launch {
namespace {

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  size_t initial = 0;
  // Exactly two leading slashes are kept: //a stays, while ///a becomes /a.
  if (p[0] == '/') initial = (p.substr(0, 2) == "//" && p.substr(0, 3) != "///") ? 2 : 1;
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(start, end - start);
    start = end + 1;
    if (c.empty() || c == ".") continue;
    // A .. stays only where no part is left to remove in a relative path: ../../a is unchanged,
    // a/../b gives b, and /../a gives /a.
    if (c != ".." || (!initial && parts.empty()) || (!parts.empty() && parts.back() == ".."))
      parts.push_back(c);
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

std::optional<std::string> absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return normpath(p);
  std::vector<char> cwd(4096);
  if (!getcwd(cwd.data(), cwd.size())) return std::nullopt;
  return normpath(std::string(cwd.data()) + "/" + p);
}

std::string dirname(const std::string& p) {
  std::string head = p.substr(0, p.rfind('/') + 1);
  // Slashes are trimmed unless there is nothing else: /a/b gives /a, /a gives /, a bare name gives
  // empty text.
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> dirs;
  // Empty entries are kept: a::b gives three, and empty text gives one.
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    dirs.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}

}  // namespace devsim::launch

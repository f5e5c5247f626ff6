#include "installed_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace devsim::launch {
namespace {

namespace fs = std::filesystem;

// The names in `folder` that begin with `prefix` and end with `suffix`.
std::vector<std::string> names_in(const std::string& folder, std::string_view prefix, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix))
      names.push_back(name);
  }
  // In order: of lib and lib64 as one folder, lib is named.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> text;
  // An installer's record of one package: a few kilobytes.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20)) {
    text.emplace();
    char buf[16384];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
    if (n < 0) text.reset();
  }
  close(fd);
  return text;
}

// Whether the RECORD of a lorv distribution in `site` names `program` (a
// path relative to the site folder, as installers write them). pip install
// --target installs into a scheme of its own (HOME/lib/python and HOME/bin)
// and then moves both into the target, the record as it was written: there
// the script HOME/bin/NAME is TARGET/bin/NAME.
bool records(const std::string& site, const fs::path& program) {
  const bool target_layout = program.parent_path() == fs::path(site) / "bin";
  const fs::path staged = fs::path("/HOME/bin") / program.filename();
  for (const std::string& info : names_in(site, "lorv-", ".dist-info")) {
    const auto text = small_file(site + "/" + info + "/RECORD");
    if (!text) continue;
    for (size_t start = 0; start < text->size();) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      const std::string_view line(text->data() + start, end - start);
      start = end + 1;
      const std::string_view file = line.substr(0, line.find(','));
      if (file.empty() || file.front() == '"') continue;  // ours have no commas to quote
      if ((fs::path(site) / fs::path(file)).lexically_normal() == program) return true;
      if (target_layout && (fs::path("/HOME/lib/python") / fs::path(file)).lexically_normal() == staged) return true;
    }
  }
  return false;
}

std::optional<InstalledPackage> installed_package() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return std::nullopt;
  const fs::path scripts = self.parent_path(), base = scripts.parent_path();
  // The site folders the schemes pair with a scripts folder BASE/bin: BASE
  // itself (pip install --target), and BASE/LIB/pythonX.Y/site-packages
  // (a venv, --user, --prefix; LIB is lib or the platform's own, lib64) or
  // dist-packages (Debian's).
  std::vector<std::pair<std::string, std::string>> candidates{{base.string(), ""}};
  for (const std::string& lib : names_in(base.string(), "lib", ""))
    for (const std::string& python : names_in((base / lib).string(), "python3", ""))
      for (const char* packages : {"site-packages", "dist-packages"})
        candidates.emplace_back((base / lib / python / packages).string(), python.substr(6));
  std::optional<InstalledPackage> found;
  struct stat seen {};
  for (const auto& [site, version] : candidates) {
    const std::string library = site + "/devsim/libdevsim.so";
    struct stat st;
    if (stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !records(site, self)) continue;
    // lib64 is often lib under another name: one library seen twice.
    if (found && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) return std::nullopt;
    if (!found) found = InstalledPackage{scripts.string(), site, library, version};
    seen = st;
  }
  return found;
}

}  // namespace

const std::optional<InstalledPackage>& installed() {
  static const std::optional<InstalledPackage> package = installed_package();
  return package;
}

}  // namespace devsim::launch

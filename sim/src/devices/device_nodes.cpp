#include "device_nodes.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "real_calls.hpp"

namespace devsim {

uint32_t minor_of(const std::string& path, uint32_t fallback) {
  size_t end = path.size(), start = end;
  while (start > 0 && path[start - 1] >= '0' && path[start - 1] <= '9') --start;
  if (start == end || end - start > 6) return fallback;
  return static_cast<uint32_t>(std::stoul(path.substr(start)));
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

const char* const kSimulatedDirs[] = {"/sys/class/i2c-dev", "/sys/bus/i2c/devices",
                                      "/sys/bus/gpio/devices", "/sys/devices/platform/dummy_hcd.0"};
// Directories that the machine's own devices share with the simulated ones.
const char* const kSharedDirs[] = {"/sys/class/tty", "/sys/dev/char", "/sys/bus/usb/devices",
                                   "/sys/bus/usb-serial/devices", "/sys/bus/usb/drivers",
                                   "/sys/bus/usb-serial/drivers", "/sys/bus/platform/drivers"};

bool under(const std::string& path, const char* dir) {
  const size_t n = strlen(dir);
  return path.compare(0, n, dir) == 0 && (path.size() == n || path[n] == '/');
}

// The C library's own mkdir: this library's code must not come back into
// its own stand-ins (they take the locks that the caller may hold).
bool make_dirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) < 0 && errno != EEXIST) return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  int fd = real::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool done = real::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return real::close(fd) == 0 && done;
}

}  // namespace

bool owned_sysfs(const std::string& absolute) {
  for (const char* dir : kSimulatedDirs)
    if (under(absolute, dir)) return true;
  return false;
}

bool simulated_sysfs(const std::string& absolute) {
  if (owned_sysfs(absolute)) return true;
  if (under(absolute, "/run/udev/data") && absolute.size() > strlen("/run/udev/data/")) return true;
  for (const char* dir : kSharedDirs)
    if (under(absolute, dir) && absolute.size() > strlen(dir)) return true;
  // A folder on the way to them, which the machine may lack (/sys/bus/usb).
  for (const char* dir : kSharedDirs)
    if (absolute.size() > 4 && under(dir, absolute.c_str())) return true;
  for (const char* dir : kSimulatedDirs)
    if (absolute.size() > 4 && under(dir, absolute.c_str())) return true;
  return false;
}

namespace {
constexpr const char* kFolders = "/folders";
}  // namespace

std::string folder_tree(const std::string& base, const std::string& folder) {
  const std::string dir = base + kFolders + folder;
  return make_dirs(dir) ? dir : std::string();
}

std::string folder_of_tree(const std::string& base, const std::string& path) {
  const std::string root = base + kFolders;
  if (base.empty() || !path.starts_with(root + "/")) return {};
  return path.substr(root.size());
}

bool in_sysfs_tree(const std::string& base, const std::string& path) {
  // A tree's root is base/HASH; the trees being made are base/.new-...
  if (base.empty() || !path.starts_with(base + "/")) return false;
  const size_t slash = path.find('/', base.size() + 1);
  const std::string root = path.substr(base.size(), slash == std::string::npos ? slash : slash - base.size());
  if (root.size() < 2 || root[1] == '.' || root == kFolders) return false;
  return slash == std::string::npos || !under(path.substr(slash), "/.udev");  // kUdevDataTree's folder
}

std::string sysfs_tree(const std::string& base, const std::vector<SysFile>& files) {
  // The tree is named by what it holds: a world whose devices change gets a
  // new tree, and one that a process has open stays as it was.
  uint64_t hash = 1469598103934665603ull;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) hash = (hash ^ c) * 1099511628211ull;
    hash = (hash ^ 0xff) * 1099511628211ull;
  };
  for (const SysFile& f : files) {
    mix(f.path);
    mix(f.text);
    mix(f.link ? "L" : "F");
  }
  char name[32];
  snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
  const std::string root = base + name;
  struct stat st;
  if (real::stat(root.c_str(), &st) == 0) return root;
  char scratch[64];
  snprintf(scratch, sizeof scratch, "/.new-%d-%016llx", static_cast<int>(getpid()),
           static_cast<unsigned long long>(hash));
  const std::string work = base + scratch;
  // Every directory the tree simulates exists, empty when there is no device of its kind.
  for (const char* dir : kSimulatedDirs)
    if (!make_dirs(work + (dir + 4))) return {};
  for (const SysFile& f : files) {
    const std::string full = work + f.path;
    if (!make_dirs(full.substr(0, full.rfind('/')))) return {};
    // A link that two ports share (their bus) is made once.
    if (f.link ? symlink(f.text.c_str(), full.c_str()) < 0 && errno != EEXIST
               : !write_file(full, f.text))
      return {};
  }
  // Another process of the run may have made the same tree meanwhile; its
  // tree is as good as this one, which stays behind until the run ends.
  if (rename(work.c_str(), root.c_str()) < 0 && real::stat(root.c_str(), &st) < 0) return {};
  return root;
}

}  // namespace devsim

// The simulator's answers to calls by path: stat(2) of a device file, the
// simulated sysfs, the device files in a directory.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <limits.h>

#include <algorithm>
#include <string_view>

#include "real_calls.hpp"
#include "simulator.hpp"

namespace devsim {

namespace {

// The udev database file of the simulated tree that /run/udev/data/NAME
// stands for ("" for any other path).
std::string udev_data_entry(const std::string& p) {
  constexpr std::string_view kData = "/run/udev/data/";
  if (!p.starts_with(kData) || p.size() == kData.size() || p.find('/', kData.size()) != std::string::npos)
    return {};
  return std::string(kUdevDataTree) + "/" + p.substr(kData.size());
}

// The kernel's uevent attribute of a character device.
std::string uevent(uint32_t major, uint32_t minor, const std::string& name) {
  return "MAJOR=" + std::to_string(major) + "\nMINOR=" + std::to_string(minor) +
         "\nDEVNAME=" + name + "\n";
}

// Whether a serial peer's sysfs record stays inside the tree: a path below
// /sys without "." or ".." parts, a link relative to its folder that climbs
// no higher than /sys.
bool inside_tree(const SysFile& f) {
  auto parts = [](const std::string& text, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i <= text.size();) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      out.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    return out;
  };
  if (f.path.size() < 2 || f.path[0] != '/') return false;
  const std::vector<std::string> path = parts(f.path, 1);
  for (const std::string& p : path)
    if (p.empty() || p == "." || p == "..") return false;
  if (!f.link) return true;
  if (f.text.empty() || f.text[0] == '/') return false;
  size_t depth = path.size() - 1;  // the folders the link is in
  bool climbing = true;
  for (const std::string& p : parts(f.text, 0)) {
    if (p.empty() || p == ".") return false;
    if (p == "..") {
      if (!climbing || depth == 0) return false;
      --depth;
    } else {
      climbing = false;
    }
  }
  return true;
}

}  // namespace

std::optional<DeviceNode> Simulator::node_locked(const std::string& p) {
  WorldState& s = world_.state();
  if (AdapterRecord* a = world_.adapter(p.c_str()))
    return DeviceNode{kI2cDevMajor, minor_of(p, static_cast<uint32_t>(a - s.adapters))};
  if (ChipRecord* c = world_.chip(p.c_str()))
    return DeviceNode{kGpioChipMajor, minor_of(p, static_cast<uint32_t>(c - s.chips))};
  // A device file played from a recording is the one it was on the board:
  // the recording's device numbers, or for one made without them the usual
  // numbers of an i2c-dev adapter or a GPIO chip of that name.
  if (world_.replayed(p.c_str())) {
    DeviceNode n;
    if (world_.replayed_node(p.c_str(), n.major, n.minor)) return n;
    const std::string name = base_name(p);
    if (name.starts_with("i2c-")) return DeviceNode{kI2cDevMajor, minor_of(p, 0)};
    if (name.starts_with("gpiochip")) return DeviceNode{kGpioChipMajor, minor_of(p, 0)};
  }
  return std::nullopt;
}

std::optional<DeviceNode> Simulator::node_at(int dirfd, const char* path) {
  const std::string p = full_path(dirfd, path);
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  return node_locked(p);
}

std::optional<DeviceNode> Simulator::node_of(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  // A line handle or request is an anonymous inode, not a device file; a
  // traced file is real.
  if (!e || e->old_world || !e->file) return std::nullopt;
  const std::string kind = e->file->kind();
  if (kind == "gpio-linehandle" || kind == "gpio-lineevent" || kind == "gpio-linerequest" ||
      kind == "replayed-handle")
    return std::nullopt;
  WorldLock world_lock(world_);
  return node_locked(e->path->text);
}

std::vector<SysFile> Simulator::sysfs_files_locked() {
  std::vector<SysFile> files;
  {
    const WorldState& s = world_.state();
    char dev[32];
    for (size_t i = 0; i < kMaxAdapters; ++i) {
      const AdapterRecord& a = s.adapters[i];
      if (!a.id) continue;
      // i2c-tools takes the bus number from the name of the i2c-dev entry.
      const std::string path = text_of(a.path), name = base_name(path);
      unsigned bus;
      char rest;
      if (sscanf(name.c_str(), "i2c-%u%c", &bus, &rest) != 1) continue;
      snprintf(dev, sizeof dev, "%u:%u\n", kI2cDevMajor, bus);
      const std::string adapter_name = text_of(a.name) + "\n";
      files.push_back({"/class/i2c-dev/" + name + "/dev", dev});
      files.push_back({"/class/i2c-dev/" + name + "/uevent", uevent(kI2cDevMajor, bus, name)});
      files.push_back({"/class/i2c-dev/" + name + "/name", adapter_name});
      files.push_back({"/bus/i2c/devices/" + name + "/name", adapter_name});
    }
    for (size_t i = 0; i < kMaxChips; ++i) {
      const ChipRecord& c = s.chips[i];
      if (!c.id) continue;
      // libgpiod checks that the device number of /dev/NAME is the one in
      // /sys/bus/gpio/devices/NAME/dev.
      const std::string path = text_of(c.path), name = base_name(path);
      const uint32_t minor = minor_of(path, static_cast<uint32_t>(i));
      snprintf(dev, sizeof dev, "%u:%u\n", kGpioChipMajor, minor);
      files.push_back({"/bus/gpio/devices/" + name + "/dev", dev});
      files.push_back({"/bus/gpio/devices/" + name + "/uevent", uevent(kGpioChipMajor, minor, name)});
    }
    // A replayed chip or adapter has the entries its board's kernel made.
    for (uint32_t i = 0; i < s.replayed_count; ++i) {
      const std::string path = text_of(s.replayed[i]), name = base_name(path);
      std::optional<DeviceNode> n = node_locked(path);
      if (!n) continue;
      snprintf(dev, sizeof dev, "%u:%u\n", n->major, n->minor);
      const std::string dir = name.starts_with("gpiochip")    ? "/bus/gpio/devices/"
                              : n->major == kI2cDevMajor ? "/class/i2c-dev/"
                                                         : "";
      if (dir.empty()) continue;
      files.push_back({dir + name + "/dev", dev});
      files.push_back({dir + name + "/uevent", uevent(n->major, n->minor, name)});
    }
    // A serial peer's port, as the launcher describes it (a USB adapter's
    // interface and device folders, the tty class's links to them); a
    // pulled-out adapter has gone from sysfs, as from /dev.
    for (uint32_t i = 0; i < s.serial_path_count && i < kMaxSerialPaths; ++i) {
      const SerialPathRecord& r = s.serial_paths[i];
      const SerialRecord* line = world_.serial_line(r.target);
      if (line && !line->plugged) continue;
      const char* at = r.sysfs;
      const char* end = r.sysfs + std::min<size_t>(r.sysfs_len, sizeof r.sysfs);
      while (end - at > 2 && (*at == 'F' || *at == 'L')) {
        const bool link = *at++ == 'L';
        const char* path_end = static_cast<const char*>(memchr(at, 0, end - at));
        if (!path_end) break;
        const char* text_end = static_cast<const char*>(memchr(path_end + 1, 0, end - path_end - 1));
        if (!text_end) break;
        SysFile f{std::string(at, path_end), std::string(path_end + 1, text_end), link};
        if (inside_tree(f)) files.push_back(std::move(f));
        at = text_end + 1;
      }
    }
  }
  return files;
}

std::string Simulator::sysfs_path(int dirfd, const char* path) {
  const std::string p = full_path(dirfd, path);
  if (!simulated_sysfs(p)) return {};
  std::vector<SysFile> files;
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sysfs_base_.empty()) return {};
    base = sysfs_base_;
    WorldLock world_lock(world_);
    files = sysfs_files_locked();
  }
  // A udev database entry is the simulator's only where it made that very
  // file: the machine's udevd keeps those of its own devices beside them.
  const std::string udev = udev_data_entry(p);
  if (!udev.empty()) {
    if (std::none_of(files.begin(), files.end(),
                     [&](const SysFile& f) { return !f.link && f.path == udev; }))
      return {};
    const std::string root = sysfs_tree(base, files);
    return root.empty() ? std::string() : root + udev;
  }
  // The real sysfs (of a board, of gpio-sim) stays in view where the world
  // has nothing of its own there: a directory is the simulator's when it
  // holds a simulated device, an entry when it is one.
  // In a directory shared with the machine's devices (/sys/class/tty) only
  // the simulated entries are the simulator's.
  // A folder on the way to a simulated entry that the machine lacks
  // (/sys/bus/usb on a PC without USB) is the tree's too.
  const std::string below = p.substr(4);
  const bool owned = owned_sysfs(p);
  bool claimed = false, on_the_way = false;
  for (const SysFile& f : files) {
    const std::string entry = f.link ? f.path : f.path.substr(0, f.path.rfind('/'));
    claimed = claimed || below == entry || below.starts_with(entry + "/") ||
              (owned && entry.starts_with(below + "/"));
    on_the_way = on_the_way || entry.starts_with(below + "/");
  }
  struct stat st;
  if (!claimed && on_the_way && real::lstat(p.c_str(), &st) < 0 && errno == ENOENT) claimed = true;
  if (!claimed) return {};
  const std::string root = sysfs_tree(base, files);
  return root.empty() ? std::string() : root + below;
}

std::vector<ListedName> Simulator::sysfs_listed(const char* dir) {
  const std::string d = absolute_path(AT_FDCWD, dir);
  if (!d.starts_with("/sys/")) return {};
  const std::string prefix = d.substr(4) + "/";
  std::vector<ListedName> names;
  std::lock_guard<std::mutex> lock(mu_);
  if (sysfs_base_.empty()) return {};
  WorldLock world_lock(world_);
  for (const SysFile& f : sysfs_files_locked()) {
    if (!f.path.starts_with(prefix)) continue;
    const size_t slash = f.path.find('/', prefix.size());
    const unsigned char type = slash != std::string::npos ? DT_DIR : f.link ? DT_LNK : DT_REG;
    ListedName entry{f.path.substr(prefix.size(), slash - prefix.size()), type};
    if (std::none_of(names.begin(), names.end(), [&](const ListedName& e) { return e.name == entry.name; }))
      names.push_back(std::move(entry));
  }
  return names;
}

bool Simulator::in_sysfs_tree(int fd) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    base = sysfs_base_;
  }
  if (base.empty()) return false;
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = real::readlink(link, target, sizeof target - 1);
  return n > 0 && devsim::in_sysfs_tree(base, std::string(target, static_cast<size_t>(n)));
}

std::string Simulator::serial_target(int dirfd, const char* path) {
  const std::string p = full_path(dirfd, path);
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  const SerialPathRecord* r = world_.serial_path(p.c_str());
  return r ? text_of(r->target) : std::string();
}

std::string Simulator::linked_device(int dirfd, const char* path) {
  // Component by component, as the kernel's path walk: a link's target
  // takes the place of the link (relative to the link's folder), ".."
  // goes up from where the walk has come to. Only the real file system
  // holds links; the walk stops at the first part that is not in it.
  std::vector<std::string> todo;  // the parts still to walk, last first
  auto push_parts = [&](const std::string& text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= text.size()) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      if (j > i) parts.push_back(text.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  const std::string start = full_path(dirfd, path);
  // Only a link at the end changes the name a path ends in; through links
  // to folders it keeps it. Most paths that are not found (a module search)
  // end neither in a link nor in a simulated device's name.
  struct stat end_st;
  if ((real::lstat(start.c_str(), &end_st) < 0 || !S_ISLNK(end_st.st_mode)) &&
      !device_named(base_name(start)))
    return {};
  push_parts(start);
  std::string done;
  bool followed = false, missing = false;
  for (int links = 0; !todo.empty();) {
    const std::string part = todo.back();
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      done = done.substr(0, done.rfind('/') == std::string::npos ? 0 : done.rfind('/'));
      continue;
    }
    const std::string next = done + "/" + part;
    struct stat st;
    const bool here = !missing && real::lstat(next.c_str(), &st) == 0;
    if (!here || !S_ISLNK(st.st_mode)) {
      missing = !here;
      done = next;
      continue;
    }
    char target[PATH_MAX];
    const ssize_t n = real::readlink(next.c_str(), target, sizeof target - 1);
    if (n <= 0 || ++links > 40) return {};  // ELOOP, as the kernel gives up
    target[n] = '\0';
    followed = true;
    if (target[0] == '/') done.clear();
    push_parts(target);
  }
  if (!followed || done.empty()) return {};  // "/" is no device
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  return node_locked(done) || world_.serial_path(done.c_str()) ? done : std::string();
}

bool Simulator::device_named(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  const WorldState& s = world_.state();
  auto named = [&](const char* path) { return base_name(path) == name; };
  for (size_t i = 0; i < kMaxAdapters; ++i)
    if (s.adapters[i].id && named(s.adapters[i].path)) return true;
  for (size_t i = 0; i < kMaxChips; ++i)
    if (s.chips[i].id && named(s.chips[i].path)) return true;
  for (uint32_t i = 0; i < s.replayed_count && i < kMaxReplayed; ++i)
    if (named(s.replayed[i])) return true;
  for (uint32_t i = 0; i < s.serial_path_count && i < kMaxSerialPaths; ++i)
    if (named(s.serial_paths[i].path)) return true;
  return false;
}

std::string Simulator::opened_path(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  if (!e || e->old_world) return {};
  WorldLock world_lock(world_);
  if (!e->file) return world_.serial_path(e->path->text.c_str()) ? e->path->text : std::string();
  const std::string kind = e->file->kind();
  if (kind == "gpio-linehandle" || kind == "gpio-lineevent" || kind == "gpio-linerequest" ||
      kind == "replayed-handle")
    return {};
  return e->path->text;
}

std::string Simulator::subsystem_of(DeviceNode node) {
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  const WorldState& s = world_.state();
  for (size_t i = 0; i < kMaxAdapters; ++i) {
    const AdapterRecord& a = s.adapters[i];
    if (a.id && node.major == kI2cDevMajor &&
        minor_of(text_of(a.path), static_cast<uint32_t>(i)) == node.minor)
      return "/sys/class/i2c-dev";
  }
  for (size_t i = 0; i < kMaxChips; ++i) {
    const ChipRecord& c = s.chips[i];
    if (c.id && node.major == kGpioChipMajor &&
        minor_of(text_of(c.path), static_cast<uint32_t>(i)) == node.minor)
      return "/sys/bus/gpio";
  }
  for (uint32_t i = 0; i < s.replayed_count; ++i) {
    const std::string path = text_of(s.replayed[i]);
    std::optional<DeviceNode> n = node_locked(path);
    if (!n || n->major != node.major || n->minor != node.minor) continue;
    if (base_name(path).starts_with("gpiochip")) return "/sys/bus/gpio";
    if (n->major == kI2cDevMajor) return "/sys/class/i2c-dev";
  }
  return {};
}

bool Simulator::readable_only_before_wait(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  OpenEntry* e = fds_.find(fd);
  if (!e || !e->file || e->old_world) return false;
  // The kernel registers the descriptor's file: the one that can be woken
  // must stand there before it does (a later swap would drop it from the set).
  std::shared_ptr<SimFile> file = e->file;
  WorldLock world_lock(world_);
  file->before_wait(*this);
  return file->readable_only();
}

std::vector<std::string> Simulator::device_paths_locked() {
  const WorldState& s = world_.state();
  std::vector<std::string> paths;
  for (size_t i = 0; i < kMaxAdapters; ++i)
    if (s.adapters[i].id) paths.push_back(text_of(s.adapters[i].path));
  for (size_t i = 0; i < kMaxChips; ++i)
    if (s.chips[i].id) paths.push_back(text_of(s.chips[i].path));
  // The board's device files that a recording plays are listed where they were.
  for (uint32_t i = 0; i < s.replayed_count && i < kMaxReplayed; ++i)
    paths.push_back(text_of(s.replayed[i]));
  for (uint32_t i = 0; i < s.serial_path_count && i < kMaxSerialPaths; ++i) {
    // A pulled-out adapter's device file has gone.
    const SerialRecord* line = world_.serial_line(s.serial_paths[i].target);
    if (!line || line->plugged) paths.push_back(text_of(s.serial_paths[i].path));
  }
  return paths;
}

std::vector<ListedName> Simulator::devices_in(const char* dir) {
  const std::string d = absolute_path(AT_FDCWD, dir);
  const std::string prefix = d == "/" ? d : d + "/";
  std::vector<ListedName> names;
  std::lock_guard<std::mutex> lock(mu_);
  WorldLock world_lock(world_);
  for (const std::string& path : device_paths_locked()) {
    if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
    const size_t slash = path.find('/', prefix.size());
    // The device file itself, or the folder on the way to it (listed once).
    ListedName entry{path.substr(prefix.size(), slash - prefix.size()),
                     static_cast<unsigned char>(slash == std::string::npos ? DT_CHR : DT_DIR)};
    if (std::none_of(names.begin(), names.end(), [&](const ListedName& e) { return e.name == entry.name; }))
      names.push_back(std::move(entry));
  }
  return names;
}

std::string Simulator::made_up_folder(int dirfd, const char* path) {
  const std::string p = full_path(dirfd, path);
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (sysfs_base_.empty()) return {};
    if (p.size() < 2 || p[0] != '/') return {};
    WorldLock world_lock(world_);
    const std::vector<std::string> paths = device_paths_locked();
    if (std::none_of(paths.begin(), paths.end(),
                     [&](const std::string& q) { return q.starts_with(p + "/"); }))
      return {};
    base = sysfs_base_;
  }
  return folder_tree(base, p);
}

std::string Simulator::folder_stood_for(const std::string& stand_in) {
  std::string base;
  {
    std::lock_guard<std::mutex> lock(mu_);
    base = sysfs_base_;
  }
  return folder_of_tree(base, stand_in);
}

std::string Simulator::full_path(int dirfd, const char* path) {
  std::string p = absolute_path(dirfd, path);
  // An absolute name needs no look at the stand-ins: the program never
  // names one (what it was given for them is the folder they stand for).
  if (path[0] == '/') return p;
  std::string stood_for = folder_stood_for(p);
  return stood_for.empty() ? p : stood_for;
}

}  // namespace devsim

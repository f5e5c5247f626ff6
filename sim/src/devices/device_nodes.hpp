// What the file system shows of the simulated devices: their device numbers
// (as stat(2) reports them for the kernel's character devices) and a small
// sysfs, the directories that i2c-tools and libgpiod look at beside /dev.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

// i2c-dev has the fixed major 89 (Documentation/admin-guide/devices.txt).
inline constexpr uint32_t kI2cDevMajor = 89;
// The GPIO character device has a dynamic major: the kernel gives out the
// free ones from 254 downwards, and on the usual ARM board (and under
// gpio-sim on a PC) /proc/devices shows "254 gpiochip".
inline constexpr uint32_t kGpioChipMajor = 254;

struct DeviceNode {
  uint32_t major = 0;
  uint32_t minor = 0;
};

// The minor number of a device file: the number its name ends in
// (/dev/i2c-3: 3, /dev/gpiochip0: 0), or `fallback` when it ends in none.
uint32_t minor_of(const std::string& path, uint32_t fallback);

// The last part of a path.
std::string base_name(const std::string& path);

// The sysfs paths that the simulator may answer instead of the kernel: the
// directories of its own kinds of device (whose listings it gives whole),
// and the entries of its serial ports among the kernel's own
// (/sys/class/tty/ttyUSB0 beside the machine's ttyS0), and the folders on
// the way to them. A udev database entry of the simulated devices
// (/run/udev/data/c136:3) is a file of the same tree, below kUdevDataTree
// (no sysfs path leads there).
bool simulated_sysfs(const std::string& absolute);
inline constexpr const char* kUdevDataTree = "/.udev/data";
// Whether a path may be one of the simulated tree: no lock, no system call.
inline bool maybe_tree_path(const char* path) {
  return path && (std::strncmp(path, "/sys/", 5) == 0 || std::strncmp(path, "/run/udev/data/", 15) == 0);
}
// Whether a simulated directory is the simulator's whole (a listing of it
// shows the simulated devices alone).
bool owned_sysfs(const std::string& absolute);

// One file of the simulated sysfs: its path below /sys, and its contents
// (or, for a symbolic link, its target).
struct SysFile {
  std::string path;
  std::string text;
  bool link = false;
};

// Makes the tree of `files` below `base` (once for each different set of
// files; processes of a run share it) and returns its root, which stands
// for /sys; empty when it cannot be made.
std::string sysfs_tree(const std::string& base, const std::vector<SysFile>& files);

// The empty folder below `base` that stands for `folder` (an absolute path
// the machine does not have, such as /dev/serial/by-id), made when first
// asked for; empty when it cannot be made. And the other way: the folder a
// path of such a stand-in stands for ("" for any other path).
std::string folder_tree(const std::string& base, const std::string& folder);
std::string folder_of_tree(const std::string& base, const std::string& path);
// Whether the real path `path` is in a sysfs tree below `base` (not in the
// stand-in folders, nor in the udev database beside them).
bool in_sysfs_tree(const std::string& base, const std::string& path);

}  // namespace devsim

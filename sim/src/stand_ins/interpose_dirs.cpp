// Directory listings that show the simulated device files (dir_listing.hpp):
// readdir of opendir and fdopendir streams, and getdents64. opendir itself is
// in interpose_paths.cpp, beside the simulated sysfs it also answers.
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "dir_listing.hpp"
#include "exported.hpp"
#include "real_calls.hpp"
#include "simulator.hpp"

using devsim::DirListings;
using devsim::FdTable;
using devsim::Simulator;


namespace {

std::vector<devsim::ListedName> devices_in_descriptor(int fd) {
  if (!Simulator::any_paths()) return {};
  char link[64], dir[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = devsim::real::readlink(link, dir, sizeof dir - 1);
  if (n <= 0 || dir[0] != '/') return {};
  dir[n] = '\0';
  // A stand-in for a folder the machine does not have lists that folder.
  const std::string stood_for = Simulator::get().folder_stood_for(dir);
  std::vector<devsim::ListedName> names = Simulator::get().devices_in(stood_for.empty() ? dir : stood_for.c_str());
  // A sysfs folder of the machine lists the simulated entries in it too.
  if (strncmp(dir, "/sys/", 5) == 0)
    for (devsim::ListedName& entry : Simulator::get().sysfs_listed(dir)) names.push_back(std::move(entry));
  return names;
}

}  // namespace

DEVSIM_EXPORT DIR* fdopendir(int fd) {
  DIR* dir = devsim::real::fdopendir(fd);
  if (dir) DirListings::opened(dir, devices_in_descriptor(fd));
  return dir;
}

DEVSIM_EXPORT struct dirent* readdir(DIR* dir) {
  if (!DirListings::any_streams()) return devsim::real::readdir(dir);
  return DirListings::next(dir, devsim::real::readdir);
}

DEVSIM_EXPORT struct dirent64* readdir64(DIR* dir) {
  if (!DirListings::any_streams()) return devsim::real::readdir64(dir);
  return DirListings::next64(dir, devsim::real::readdir64);
}

DEVSIM_EXPORT void rewinddir(DIR* dir) {
  devsim::real::rewinddir(dir);
  if (DirListings::any_streams()) DirListings::rewound(dir);
}

DEVSIM_EXPORT int closedir(DIR* dir) {
  if (DirListings::any_streams()) DirListings::closed(dir);
  return devsim::real::closedir(dir);
}

DEVSIM_EXPORT ssize_t getdents64(int fd, void* buf, size_t n) {
  if (!Simulator::any_paths() && !FdTable::maybe_tracked(fd))
    return devsim::real::getdents64(fd, buf, n);
  return DirListings::getdents64(fd, buf, n, devices_in_descriptor, devsim::real::getdents64);
}

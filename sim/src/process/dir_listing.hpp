// Directory listings that show the simulated device files: a directory that
// holds some (/dev, as the launcher configures it) lists them after its real
// entries, as devtmpfs would list the kernel's character devices (DT_CHR),
// and the folders on the way to one (DT_DIR), through readdir of an
// opendir/fdopendir stream and through getdents64 on a directory
// descriptor. glibc's readdir reads with an internal getdents64,
// out of reach, so the two are followed each on its own.
//
// Its own lock, taken last: nothing here calls into the simulator while it
// is held.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace devsim {

// One simulated entry of a directory: a device file (DT_CHR), or a folder
// (DT_DIR) that leads to one.
struct ListedName {
  std::string name;
  unsigned char type;
};

class DirListings {
 public:
  // Lock-free first test of readdir: false while no stream lists simulated files.
  static bool any_streams();
  // A stream of a directory that holds the simulated device files `names`.
  static void opened(DIR* dir, std::vector<ListedName> names);
  // The next entry of a followed stream: the real ones, then the simulated
  // files not among them; `real` is the C library's readdir or readdir64.
  static struct dirent* next(DIR* dir, struct dirent* (*real)(DIR*));
  static struct dirent64* next64(DIR* dir, struct dirent64* (*real)(DIR*));
  static void rewound(DIR* dir);
  static void closed(DIR* dir);

  // getdents64 on descriptor `fd` of a directory holding the simulated files
  // `names` (asked only when this descriptor is not followed yet): the real
  // records, then those of the simulated files once the real ones are done.
  static ssize_t getdents64(int fd, void* buf, size_t n,
                            std::vector<ListedName> (*names_of)(int fd),
                            ssize_t (*real)(int, void*, size_t));
  // The descriptor was closed or its number reused.
  static void forget_fd(int fd);
};

}  // namespace devsim

// A file the run writes when the command has ended (--log-file), opened
// before anything runs: written under a new name beside it (".NAME.*.part")
// and put in its place whole, so that the file it replaces, or anything
// beside it, is never lost or written through.
#pragma once

#include <string>

namespace devsim::launch {

struct OutputFile {
  std::string path, part;
  int fd = -1;

  // Makes the part beside `given` (made absolute); false when it cannot.
  bool open(const std::string& given);
  // Copies `scratch` (the library's log) into the part, and the part to its
  // place; the errno of what failed, 0.
  int commit(const std::string& scratch);
  // Closes the part and removes it, unless it took its place.
  void discard();
};

}  // namespace devsim::launch

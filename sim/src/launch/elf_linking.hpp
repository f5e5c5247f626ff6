// Whether the command can be reached by the preload: an ELF executable
// without a program interpreter is statically linked (the dynamic loader
// never runs for it), and its calls would go to the real devices.
#pragma once

#include <string>

namespace devsim::launch {

enum class Linked { dynamically, statically, unsure, stopped };

// How `file` is linked: anything that is no ELF file, or cannot be read,
// counts as dynamically linked (its exec says what it is); stopped when an
// ending signal came while the file was read.
Linked linking(const std::string& file);

}  // namespace devsim::launch

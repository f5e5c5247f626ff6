// Reading a file the launcher is given (a configuration, the command's
// ELF header): a FIFO too, whose writer it waits for as long as no ending
// signal comes.
#pragma once

#include <optional>
#include <string>

namespace devsim::launch {

// Opens a file to read, a FIFO without waiting for its writer (the wait is
// wait_readable's); the descriptor, or -1.
int open_to_read(const std::string& path);

// The whole of the file; nothing when it cannot be read or an ending
// signal comes.
std::optional<std::string> read_file(const std::string& path);

}  // namespace devsim::launch

// The simulator library as the native launcher reaches it: the control
// functions it builds a world with, looked up in the library the run
// preloads (the one already in this process when the launcher runs inside
// another run, as the Python launcher finds it).
#pragma once

#include <cstddef>
#include <optional>

namespace devsim::launch {

struct SimulatorLibrary {
  size_t (*create_world)(const char*, char*, size_t);
  size_t (*attach)(const char*, char*, size_t);
  int (*seal)();
  int (*set_log)(int, unsigned long long, const char*, const char*);
  int (*known_request)(const char*);
  int (*add_adapter)(const char*, const char*, int, long long);
  int (*adapter_mark)(const char*, unsigned, int);
  int (*add_device)(const char*, unsigned, const unsigned char*, size_t, size_t, unsigned);
  int (*add_chip)(const char*, unsigned, const char*, const char*);
  int (*set_line)(const char*, unsigned, const char*, const char*, int, int, int);
  int (*set_pull)(const char*, unsigned, int);
  int (*hog)(const char*, unsigned, const char*, int);
  int (*trace)(const char*);
  int (*fail)(const char*, const char*, int, int, int);
  int (*max_lines)();
  int (*write_log)(const char*);
};

// The library at `path` (or the preloaded one); nothing when it does not
// load, lacks a function or is of another ABI than this launcher's.
std::optional<SimulatorLibrary> load_simulator(const char* path);

}  // namespace devsim::launch

// A configuration's devices (i2c, gpio, trace, fail), checked whole and
// then built into the world by the library, in the order and with the
// calls of the Python launcher (devsim.config). The check takes only what
// that one takes; anything else it gives up on (nothing), and the launcher
// hands the run to the Python launcher, which refuses it with its message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_text.hpp"
#include "simulator_library.hpp"

namespace devsim::launch {

struct MemoryPlan {
  unsigned address;
  std::string data;  // the initial bytes (zero-filled beyond)
  size_t size;
  unsigned address_bytes;
};

struct AdapterPlan {
  std::string path;
  std::optional<std::string> name;
  int nack_errno = -1;
  long long funcs = -1;
  std::vector<unsigned> nack, busy;
  std::vector<MemoryPlan> devices;
};

struct LinePlan {
  bool given = false;  // any setting for the line
  std::optional<std::string> name, used;
  int active_low = 0, clears = 0, input = -1, pull = -1;
  std::optional<std::pair<std::string, int>> hog;
};

struct ChipPlan {
  std::string path;
  unsigned lines;
  std::string name, label;
  std::vector<LinePlan> line;
};

struct FailPlan {
  std::string path, request;
  int err, times, after;
};

struct DevicePlan {
  std::vector<AdapterPlan> adapters;
  std::vector<ChipPlan> chips;
  std::vector<std::string> trace;
  std::vector<FailPlan> fail;
};

// Nesting deeper than this is no configuration.
inline constexpr int kMaxDepth = 32;

std::optional<DevicePlan> check_devices(const Json& doc, const SimulatorLibrary& lib);
// Whether every call succeeded.
bool build_devices(const DevicePlan& plan, const SimulatorLibrary& lib);

}  // namespace devsim::launch

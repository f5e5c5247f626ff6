/*
 * Finds the simulator library and fills a table of its control functions. load_simulator takes the
 * copy already in the process if there is one, and otherwise loads the one at the given path. The
 * table is handed out only when all its functions were found and the ABI number matches, so a
 * caller need not test single pointers.
 */
#include "simulator_library.hpp"

#include <dlfcn.h>

namespace devsim::launch {

namespace {

// The ABI of the control functions this launcher calls (devsim_abi_version).
constexpr int kAbiVersion = 8;

// Fn is deduced from the field that receives the address, so the field's declared type must match
// the library's function; dlsym checks the name alone.
template <typename Fn>
bool bind(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

}  // namespace

std::optional<SimulatorLibrary> load_simulator(const char* path) {
  void* handle = RTLD_DEFAULT;
  // One symbol stands for the whole library here: if it is visible in the process, path is not
  // used.
  if (!dlsym(RTLD_DEFAULT, "devsim_abi_version")) {
    // Not preloaded: the run's own library, kept to itself (as ctypes loads it).
    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
  }
  int (*abi)() = nullptr;
  SimulatorLibrary lib{};
  const bool bound = bind(handle, "devsim_abi_version", abi) &&
                     bind(handle, "devsim_create_world", lib.create_world) &&
                     bind(handle, "devsim_attach", lib.attach) && bind(handle, "devsim_seal", lib.seal) &&
                     bind(handle, "devsim_set_log", lib.set_log) &&
                     bind(handle, "devsim_known_request", lib.known_request) &&
                     bind(handle, "devsim_add_adapter", lib.add_adapter) &&
                     bind(handle, "devsim_adapter_mark", lib.adapter_mark) &&
                     bind(handle, "devsim_add_device", lib.add_device) &&
                     bind(handle, "devsim_add_chip", lib.add_chip) &&
                     bind(handle, "devsim_set_line", lib.set_line) &&
                     bind(handle, "devsim_gpio_set_pull", lib.set_pull) &&
                     bind(handle, "devsim_gpio_hog", lib.hog) && bind(handle, "devsim_trace", lib.trace) &&
                     bind(handle, "devsim_fail", lib.fail) && bind(handle, "devsim_max_lines", lib.max_lines) &&
                     bind(handle, "devsim_write_log", lib.write_log);
  // The order matters: abi is called only once every lookup has succeeded, as it may be null
  // otherwise.
  if (!bound || abi() != kAbiVersion) return std::nullopt;
  return lib;
}

}  // namespace devsim::launch

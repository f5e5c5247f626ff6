#include "python_hand_over.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installed_package.hpp"
#include "launch_messages.hpp"
#include "launch_signals.hpp"

namespace devsim::launch {
namespace {

bool executable_file(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0;
}

// The Python to hand a run to: $DEVSIM_PYTHON; for an installed launcher the
// interpreter of its site folder beside it (bin/python3.11 of a venv or of a
// Python installed at that prefix; a venv's python3, as 3.8 makes no
// python3.8), else that version on $PATH (--user and a distribution's local
// prefix are that interpreter's); else python3.
std::string launcher_python() {
  if (const char* given = getenv("DEVSIM_PYTHON"); given && *given) return given;
  const auto& package = installed();
  if (!package || package->python_version.empty()) return "python3";
  const std::string own = "python" + package->python_version;
  if (executable_file(package->scripts + "/" + own)) return package->scripts + "/" + own;
  struct stat st;
  if (stat((package->scripts + "/../pyvenv.cfg").c_str(), &st) == 0 && executable_file(package->scripts + "/python3"))
    return package->scripts + "/python3";
  return own;
}

// Imports the launcher from the installed package's site folder (argv[1])
// whatever else the interpreter's path holds, so that the Python side is
// the one of this program's library: first unless the interpreter has the
// folder as its own already (a venv's), where its own order stands.
constexpr const char* kFromSite =
    "import os, runpy, sys\n"
    "site = sys.argv.pop(1)\n"
    "if not any(os.path.realpath(p or '.') == os.path.realpath(site) for p in sys.path):\n"
    "    sys.path.insert(0, site)\n"
    "runpy.run_module('devsim', run_name='__main__', alter_sys=True)\n";

}  // namespace

void hand_over(char** argv) {
  restore_started_mask();  // a signal held back comes in now
  if (stopped()) die_of(stop_signal());
  std::string python = launcher_python();
  std::vector<char*> args{python.data()};
  if (const auto& package = installed()) {
    args.push_back(const_cast<char*>("-c"));
    args.push_back(const_cast<char*>(kFromSite));
    args.push_back(const_cast<char*>(package->site.c_str()));
  } else {
    args.push_back(const_cast<char*>("-m"));
    args.push_back(const_cast<char*>("devsim"));
  }
  for (char** a = argv + 1; *a; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp(args[0], args.data());
  int err = errno;
  // That version nowhere on $PATH: python3, which runs the package whatever
  // its version (3.8 or newer: the package is pure Python, the module abi3).
  if (err == ENOENT && python.find('/') == std::string::npos && python != "python3" && !getenv("DEVSIM_PYTHON")) {
    python = "python3";
    args[0] = python.data();
    execvp(args[0], args.data());
    err = errno;
  }
  refuse(prog() + ": cannot start the launcher's Python " + python + ": " + std::strerror(err), 127);
}

}  // namespace devsim::launch

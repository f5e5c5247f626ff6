// devsim-launch (sim/run starts it; the wheel installs it as devsim-run): the
// launcher's fast path, for the runs most launches are:
// no configuration or one of I2C adapters, GPIO chips, traced paths and
// planned faults, with --world, --log and --log-file. It does what the Python launcher
// (devsim.launcher) does for such a run, with the same checks, files,
// environment, signals and exit statuses, without an interpreter's start.
// Whatever else a run asks for (models, serial peers, a recording, a
// replay, a configuration it does not take whole, a folder it
// would have to pass over) it hands to the Python launcher by exec, before
// anything of the run is left: that one has the messages.
//
// main: the signal mask it was started with kept, DEVSIM_LAUNCHER=python
// handed over at once, the ending signals held back, and the run.
#include <cstdlib>
#include <string_view>

#include "launch_signals.hpp"
#include "native_run.hpp"
#include "python_hand_over.hpp"

int main(int argc, char** argv) {
  using namespace devsim::launch;
  keep_started_mask();
  const char* which = getenv("DEVSIM_LAUNCHER");
  if (which && std::string_view(which) == "python") hand_over(argv);
  hold_ending_signals();
  return launch(argc, argv);
}

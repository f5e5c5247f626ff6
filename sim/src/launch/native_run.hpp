// A run the native launcher makes itself, in the Python launcher's steps:
// the options and the configuration checked whole, the run's folder and its
// cleaner, the world built, sealed and published, the command run with the
// library preloaded, the log written, everything removed. A run it does not
// take, or a step that fails as the Python launcher would go on or explain,
// goes to the Python launcher (python_hand_over.hpp) before anything of the
// run is left.
#pragma once

namespace devsim::launch {

// The run `argv` asks for; the launcher's exit status (or it does not
// return: handed over, refused, or dead of the command's signal).
int launch(int argc, char** argv);

}  // namespace devsim::launch

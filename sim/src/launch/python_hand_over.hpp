// The hand-over to the Python launcher: a run this launcher does not make
// itself goes, with the arguments as given, to `python3 -m devsim` (or the
// installed package's own interpreter and package), by exec, so that the
// Python launcher's messages and statuses are the run's.
#pragma once

namespace devsim::launch {

// Execs the Python launcher with `argv`'s arguments; a signal held back
// comes in first (and ends this launcher), a failed exec is refused.
[[noreturn]] void hand_over(char** argv);

}  // namespace devsim::launch

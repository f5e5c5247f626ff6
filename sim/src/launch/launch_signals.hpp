// The signals of a launch. Until the command runs, and after it, an ending
// signal (SIGTERM, SIGINT, SIGHUP) ends the launch through its clean-up: the
// launcher holds them back while it works (so that no call of its own is cut
// short) and looks for them between its steps and while it waits. While the
// command runs, the launcher passes on what it is sent, and at the end it
// dies of the signal the command died of.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace devsim::launch {

inline constexpr int kStopping[] = {SIGTERM, SIGINT, SIGHUP};

// Keeps the signal mask the launcher was started with: what the command and
// the Python launcher start with, and what lets signals in during a wait.
void keep_started_mask();
// Puts the started mask back: a signal held back comes in now.
void restore_started_mask();
// Holds the ending signals back, from now on looked for by stopped().
void hold_ending_signals();

// Whether an ending signal has come; which one.
bool stopped();
int stop_signal();

// Waits until `fd` can be read, or an ending signal comes (false).
bool wait_readable(int fd);

// While the command `pid` runs: a terminal's ^C and ^\ reach the command
// itself (one process group) and the launcher outlives them to clean up;
// the other signals are passed on.
void pass_signals_on(pid_t pid);
// The command has ended: nothing more is passed on, nor ends the launcher.
void stop_passing_on();

// The launcher ends as the command did: of its signal.
[[noreturn]] void die_of(int sig);

}  // namespace devsim::launch

#include "launch_signals.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace devsim::launch {
namespace {

constexpr int kForwarded[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_stop = 0;     // the first ending signal before or after the command
volatile sig_atomic_t g_child = -1;   // the command, while it runs
sigset_t g_mask;                      // the signal mask the launcher was started with

void on_stop(int s) {
  if (!g_stop) g_stop = s;
}

void forward(int s) {
  if (g_child > 0) kill(static_cast<pid_t>(g_child), s);
}

void handle(int s, void (*fn)(int), bool restart) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = restart ? SA_RESTART : 0;
  sigaction(s, &sa, nullptr);
}

}  // namespace

void keep_started_mask() { sigprocmask(SIG_SETMASK, nullptr, &g_mask); }

void restore_started_mask() { sigprocmask(SIG_SETMASK, &g_mask, nullptr); }

void hold_ending_signals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int s : kStopping) {
    handle(s, on_stop, false);
    sigaddset(&stopping, s);
  }
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
}

bool stopped() {
  if (g_stop) return true;
  sigset_t pending;
  sigpending(&pending);
  for (int s : kStopping)
    if (sigismember(&pending, s)) {
      g_stop = s;
      return true;
    }
  return false;
}

int stop_signal() { return g_stop; }

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (stopped()) return false;
    // The signals the launcher was started with come in only during the wait.
    if (ppoll(&p, 1, nullptr, &g_mask) >= 0) return true;
    if (errno != EINTR) return true;  // the read says what is wrong
  }
}

void pass_signals_on(pid_t pid) {
  g_child = pid;
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  for (int s : kForwarded) handle(s, forward, true);
}

void stop_passing_on() {
  g_child = -1;
  for (int s : kStopping) signal(s, SIG_IGN);
}

void die_of(int sig) {
  std::fflush(stdout);
  restore_started_mask();
  if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  kill(getpid(), sig);
  std::exit(128 + sig);
}

}  // namespace devsim::launch

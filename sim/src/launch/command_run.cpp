/*
 * Forks the command, waits for it and returns its status, with a close-on-exec pipe to tell a
 * failed exec from a command that ran. The ending signals are blocked before the check for an
 * earlier stop and until the child's pid is known to pass_signals_on, so none is lost in between.
 * The pipe is read to its end before the child is waited for.
 */
#include "command_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "command_lookup.hpp"
#include "launch_signals.hpp"
#include "run_folder.hpp"

namespace devsim::launch {

int run_command(char** command, const std::optional<std::string>& found, const std::vector<std::string>& environment,
                const std::function<void()>& finish, int& exec_error) {
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::vector<std::string> files = exec_candidates(command[0]);
  sigset_t held;
  sigemptyset(&held);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&held, s);
  sigprocmask(SIG_BLOCK, &held, nullptr);
  if (stopped()) {
    finish();
    die_of(stop_signal());
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    exec_error = errno;
    restore_started_mask();
    return 0;
  }
  // Taken before the fork: the death signal comes only for a parent that dies after prctl, so the
  // child compares pids to notice an earlier death.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    for (int s : kStopping) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // The kernel ends the command with the launcher, however the launcher ends.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(128 + SIGTERM);
    restore_started_mask();
    close_from(3, report[1]);
    // The file found on the path first: the others before it are not there
    // to run (they would fail as in the search below).
    if (found) execve(found->c_str(), command, envp.data());
    int first = 0;
    for (const std::string& file : files) {
      execve(file.c_str(), command, envp.data());
      // A missing file does not hide a more telling error: ENOENT, EACCES, ENOENT reports EACCES.
      if (errno != ENOENT && errno != ENOTDIR && first == 0) first = errno;
    }
    const int err = first ? first : errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  // With this end left open, the read below would never see the end of the pipe.
  close(report[1]);
  if (pid < 0) {
    exec_error = errno;
    close(report[0]);
    restore_started_mask();
    return 0;
  }
  pass_signals_on(pid);
  restore_started_mask();
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  stop_passing_on();
  // A whole errno arrives only when no execve succeeded.
  if (n == sizeof err) {
    exec_error = err;
    return 0;
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace devsim::launch

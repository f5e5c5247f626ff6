/*
 * Makes a run's folder and sees that it is removed even if the launcher dies. RunFolder::make
 * creates the folder and forks a cleaner that blocks on a pipe whose write end the launcher holds.
 * The end of file on that pipe, from remove or from the launcher's death, wakes the cleaner. Both
 * sides delete through remove_run, and the cleaner does so only if the folder is still there.
 */
#include "run_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace devsim::launch {

bool usable_folder(const std::string& folder) {
  struct stat st;
  return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0 &&
         (!(st.st_mode & 022) || (st.st_mode & S_ISVTX));
}

void close_from(int first, int keep) {
  if (keep >= first) {
    // The range is closed in two pieces around keep: close_from(3, 7) closes 3 to 6, then 8 and
    // up.
    if (keep > first) syscall(SYS_close_range, first, keep - 1, 0);
    first = keep + 1;
  }
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
  // A kernel before 5.9: every descriptor the limit allows.
  for (long fd = first, last = sysconf(_SC_OPEN_MAX); fd < last; ++fd)
    if (fd != keep) close(static_cast<int>(fd));
}

void remove_run(const std::string& folder, const std::optional<std::string>& published) {
  if (published) {
    struct stat mine, there;
    // The published name is a hard link, so it is this run's only while device and inode match the
    // built world's. This must come before the folder goes, as "building" is needed for the
    // comparison.
    if (stat((folder + "/building").c_str(), &mine) == 0 && lstat(published->c_str(), &there) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
      unlink(published->c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

namespace {

// The cleaner: out of the terminal's signals and output, it waits for the
// end of file of its pipe (the launcher has gone), then removes what the
// launcher has not.
[[noreturn]] void clean_after(int read_end, const std::string& folder, const std::optional<std::string>& published) {
  // The signals are still blocked from before the fork; ignoring them before the mask is cleared
  // leaves no moment when one could reach the launcher's handlers.
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP}) signal(s, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
  // This also closes the inherited write end of the pipe; with it open the cleaner would never see
  // the end of file.
  close_from(3, read_end);
  char buf[256];
  for (;;) {
    ssize_t n = read(read_end, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_run(folder, published);
  _exit(0);
}

}  // namespace

bool RunFolder::make(const std::string& where, bool hidden, std::optional<std::string> published) {
  std::string name = where + (hidden ? "/.devsim-XXXXXX" : "/devsim-XXXXXX");
  if (!mkdtemp(name.data())) return false;
  // Set before the pipe and the fork, so that remove still deletes the folder if either fails.
  folder_ = name;
  published_ = std::move(published);
  int ends[2];
  // With O_CLOEXEC a program started by exec does not hold the write end open and delay the
  // cleaner.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  // The launcher's signals are held back across the fork: the cleaner must
  // not run the launcher's handlers.
  sigset_t held, before;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&held, s);
  sigprocmask(SIG_BLOCK, &held, &before);
  pid_t pid = fork();
  if (pid == 0) clean_after(ends[0], folder_, published_);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  close(ends[0]);
  if (pid < 0) {
    close(ends[1]);
    return false;
  }
  cleaner_ = pid;
  to_cleaner_ = ends[1];
  return true;
}

void RunFolder::remove() {
  if (!folder_.empty()) {
    remove_run(folder_, published_);
    folder_.clear();
  }
  if (to_cleaner_ >= 0) {
    // The folder is gone by now, so the cleaner wakes, finds nothing to remove and exits; waiting
    // for it leaves no zombie.
    close(to_cleaner_);
    to_cleaner_ = -1;
    while (waitpid(cleaner_, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleaner_ = -1;
  }
}

}  // namespace devsim::launch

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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device_plan.hpp"
#include "installed_package.hpp"
#include "json_text.hpp"
#include "run_folder.hpp"
#include "simulator_library.hpp"

extern char** environ;

namespace devsim::launch {
namespace {

constexpr int kStopping[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kForwarded[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

volatile sig_atomic_t g_stop = 0;     // the first ending signal before or after the command
volatile sig_atomic_t g_child = -1;   // the command, while it runs
sigset_t g_mask;                      // the signal mask the launcher was started with

void on_stop(int s) {
  if (!g_stop) g_stop = s;
}

// Whether an ending signal has come: the launcher holds them back while it
// works (so that no call of its own is cut short), and looks for them
// between its steps and while it waits.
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

// Waits until `fd` can be read, or an ending signal comes (false).
bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (stopped()) return false;
    // The signals the launcher was started with come in only during the wait.
    if (ppoll(&p, 1, nullptr, &g_mask) >= 0) return true;
    if (errno != EINTR) return true;  // the read says what is wrong
  }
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

std::string env_or(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

std::string prog() { return env_or("DEVSIM_PROG", "devsim-run"); }

// The launcher ends as the command did: of its signal.
[[noreturn]] void die_of(int sig) {
  std::fflush(stdout);
  sigprocmask(SIG_SETMASK, &g_mask, nullptr);
  if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  kill(getpid(), sig);
  std::exit(128 + sig);
}

[[noreturn]] void refuse(const std::string& message, int status) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(status);
}

// The package this program was installed with (the installed devsim-run),
// looked for once.
const std::optional<InstalledPackage>& installed() {
  static const std::optional<InstalledPackage> package = installed_package();
  return package;
}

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

// The run goes to the Python launcher, with the arguments as given.
[[noreturn]] void hand_over(char** argv) {
  sigprocmask(SIG_SETMASK, &g_mask, nullptr);  // a signal held back comes in now
  if (stopped()) die_of(g_stop);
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

std::string normpath(std::string_view p) {
  if (p.empty()) return ".";
  size_t initial = 0;
  if (p[0] == '/') initial = (p.substr(0, 2) == "//" && p.substr(0, 3) != "///") ? 2 : 1;
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view c = p.substr(start, end - start);
    start = end + 1;
    if (c.empty() || c == ".") continue;
    if (c != ".." || (!initial && parts.empty()) || (!parts.empty() && parts.back() == ".."))
      parts.push_back(c);
    else if (!parts.empty())
      parts.pop_back();
  }
  std::string out(initial, '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> absolute(const std::string& p) {
  if (!p.empty() && p[0] == '/') return normpath(p);
  std::vector<char> cwd(4096);
  if (!getcwd(cwd.data(), cwd.size())) return std::nullopt;
  return normpath(std::string(cwd.data()) + "/" + p);
}

std::string dirname(const std::string& p) {
  std::string head = p.substr(0, p.rfind('/') + 1);
  if (head.find_first_not_of('/') != std::string::npos)
    while (!head.empty() && head.back() == '/') head.pop_back();
  return head;
}

struct Options {
  std::string config, world, log_file;
  std::vector<std::string> log;
  int command = 0;  // the index of the command in argv
};

// The options this launcher takes; nothing for any other.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  int i = 1;
  if (i < argc && std::string_view(argv[i]) == "model-from-recording") return std::nullopt;
  while (i < argc) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h") return std::nullopt;
    if (arg.substr(0, 2) != "--") break;
    const std::string_view name = arg.substr(2, arg.find('=') == std::string_view::npos ? std::string_view::npos
                                                                                          : arg.find('=') - 2);
    std::string* single = name == "config"     ? &o.config
                          : name == "world"    ? &o.world
                          : name == "log-file" ? &o.log_file
                                               : nullptr;
    if (!single && name != "log") return std::nullopt;
    std::string value;
    if (arg.find('=') != std::string_view::npos) {
      value = arg.substr(arg.find('=') + 1);
      i += 1;
    } else if (i + 1 < argc) {
      value = argv[i + 1];
      i += 2;
    } else {
      return std::nullopt;
    }
    if (single) *single = value;
    else o.log.push_back(value);
  }
  if (i >= argc) return std::nullopt;
  o.command = i;
  return o;
}

struct LogPlan {
  int enabled = 1;
  unsigned long long keep = 0;
  std::optional<std::string> path, request;
};

std::optional<LogPlan> log_plan(const std::vector<std::string>& choices) {
  LogPlan plan;
  for (const std::string& choice : choices) {
    const size_t eq = choice.find('=');
    const std::string key = choice.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : choice.substr(eq + 1);
    if (choice == "off") {
      plan.enabled = 0;
    } else if (eq != std::string::npos && key == "keep" && !value.empty() && value.size() <= 18 &&
               value.find_first_not_of("0123456789") == std::string::npos && std::stoull(value) > 0) {
      plan.keep = std::stoull(value);
    } else if (eq != std::string::npos && key == "path" && !value.empty()) {
      auto where = absolute(value);
      if (!where || where->substr(0, 2) == "//") return std::nullopt;
      plan.path = *where;
    } else if (eq != std::string::npos && key == "request" && !value.empty()) {
      plan.request = value;
    } else {
      return std::nullopt;
    }
  }
  return plan;
}

// Opens a file to read, a FIFO without waiting for its writer (the wait is
// wait_readable's).
int open_to_read(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<std::string> read_file(const std::string& path) {
  int fd = open_to_read(path);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = wait_readable(fd) ? read(fd, buf, sizeof buf) : -1;
    if (n <= 0) {
      close(fd);
      return n == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// A file the run writes when the command has ended (--log-file), opened
// before anything runs: written under a new name beside it (".NAME.*.part")
// and put in its place whole, so that the file it replaces, or anything
// beside it, is never lost or written through.
struct Output {
  std::string path, part;
  int fd = -1;

  bool open(const std::string& given) {
    const auto full = absolute(given);
    if (!full) return false;
    path = *full;
    const size_t slash = path.rfind('/');
    part = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX.part";
    fd = mkostemps(part.data(), 5, O_CLOEXEC);
    if (fd < 0) part.clear();
    return fd >= 0;
  }

  // Copies `scratch` (the library's log) into the part, and the part to its
  // place; the errno of what failed, 0.
  int commit(const std::string& scratch) {
    const int in = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    char buf[65536];
    int err = 0;
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) err = errno;
        break;
      }
      for (ssize_t done = 0; done < n && !err;) {
        ssize_t w = write(fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno != EINTR) err = errno;
        if (w > 0) done += w;
      }
      if (err) break;
    }
    close(in);
    unlink(scratch.c_str());
    if (err) return err;
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) return errno;
    if (rename(part.c_str(), path.c_str()) != 0) return errno;
    part.clear();
    return 0;
  }

  void discard() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!part.empty()) unlink(part.c_str());
    part.clear();
  }
};

bool runnable(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 && access(file.c_str(), X_OK) == 0 && !S_ISDIR(st.st_mode);
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> dirs;
  for (size_t start = 0;;) {
    size_t end = path.find(':', start);
    dirs.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}

// The file the command names, found as a shell finds it (on $PATH, or the
// system's default path without one); nothing when there is none.
std::optional<std::string> which(const std::string& command) {
  if (command.find('/') != std::string::npos) return runnable(command) ? std::optional(command) : std::nullopt;
  std::string path;
  if (const char* p = getenv("PATH")) {
    path = p;
  } else {
    char buf[1024];
    size_t n = confstr(_CS_PATH, buf, sizeof buf);
    path = n > 0 && n <= sizeof buf ? buf : "/bin:/usr/bin";
  }
  if (path.empty()) return std::nullopt;
  std::set<std::string> seen;
  for (const std::string& dir : split_path(path)) {
    if (!seen.insert(dir).second) continue;
    const std::string file = joined(dir, command);
    if (runnable(file)) return file;
  }
  return std::nullopt;
}

enum class Linked { dynamically, statically, unsure, stopped };

// Whether `file` is an ELF executable without a program interpreter (the
// dynamic loader never runs for it, so the preload cannot reach it).
Linked linking(const std::string& file) {
  const int fd = open_to_read(file);
  if (fd < 0) return Linked::dynamically;
  auto read_up_to = [&](std::string& out, size_t count) {
    out.resize(count);
    size_t got = 0;
    while (got < count) {
      ssize_t n = wait_readable(fd) ? read(fd, out.data() + got, count - got) : -1;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
  };
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  std::string ident;
  read_up_to(ident, 64);
  if (stopped()) return Linked::stopped;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(ident[i]); };
  if (ident.size() < 52 || ident.compare(0, 4, "\x7f" "ELF") != 0 || (byte(4) != 1 && byte(4) != 2) ||
      (byte(5) != 1 && byte(5) != 2))
    return Linked::dynamically;
  const bool wide = byte(4) == 2, little = byte(5) == 1;
  auto number = [&](const std::string& s, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      const uint64_t b = static_cast<unsigned char>(s[at + (little ? k : width - 1 - k)]);
      v |= b << (8 * k);
    }
    return v;
  };
  if (wide && ident.size() < 58) return Linked::unsure;
  const uint64_t phoff = wide ? number(ident, 32, 8) : number(ident, 28, 4);
  const size_t entsize = number(ident, wide ? 54 : 42, 2), count = number(ident, wide ? 56 : 44, 2);
  if (entsize * count > (1u << 20) || phoff > static_cast<uint64_t>(INT64_MAX)) return Linked::unsure;
  if (lseek(fd, static_cast<off_t>(phoff), SEEK_SET) < 0) return Linked::dynamically;
  std::string table;
  read_up_to(table, entsize * count);
  if (stopped()) return Linked::stopped;
  const size_t step = entsize ? entsize : 1;
  for (size_t i = 0; i < table.size() / step; ++i) {
    if (i * entsize + 4 > table.size()) return Linked::unsure;
    if (number(table, i * entsize, 4) == 3) return Linked::dynamically;  // PT_INTERP
  }
  return Linked::statically;
}

bool sanitizer(std::string_view entry) {
  const std::string_view base = entry.substr(entry.rfind('/') + 1);
  for (std::string_view s : {"libasan", "libtsan", "libubsan", "liblsan", "libhwasan", "libclang_rt."})
    if (base.substr(0, s.size()) == s) return true;
  return false;
}

// Sanitizer runtimes stay first in LD_PRELOAD; the simulator goes right
// after them, before every other entry already there.
std::string preload_list(const std::string& lib, std::string current) {
  for (char& c : current)
    if (c == ' ') c = ':';
  std::vector<std::string> first, rest;
  for (const std::string& entry : split_path(current)) {
    if (entry.empty() || entry == lib) continue;
    (sanitizer(entry) ? first : rest).push_back(entry);
  }
  first.push_back(lib);
  first.insert(first.end(), rest.begin(), rest.end());
  std::string out;
  for (size_t i = 0; i < first.size(); ++i) out += (i ? ":" : "") + first[i];
  return out;
}

std::vector<std::string> command_environment(const std::string& world, const std::string& lib) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry = *e;
    const std::string_view key = entry.substr(0, entry.find('='));
    if (key == "DEVSIM_CONFIG" || key == "DEVSIM_WORLD" || key == "DEVSIM_LIBRARY" || key == "LD_PRELOAD") continue;
    env.emplace_back(entry);
  }
  const char* preload = getenv("LD_PRELOAD");
  env.push_back("DEVSIM_WORLD=" + world);
  env.push_back("DEVSIM_LIBRARY=" + lib);
  env.push_back("LD_PRELOAD=" + preload_list(lib, preload ? preload : ""));
  return env;
}

// The files an exec of the command tries, in order.
std::vector<std::string> exec_candidates(const std::string& command) {
  if (command.find('/') != std::string::npos) return {command};
  const char* path = getenv("PATH");
  std::vector<std::string> files;
  for (const std::string& dir : split_path(path ? path : "/bin:/usr/bin")) files.push_back(joined(dir, command));
  return files;
}

// Runs the command, the launcher passing on what it is sent; its status
// (negative: the signal it died of), or the exec's errno in `exec_error`.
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
    die_of(g_stop);
  }
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    exec_error = errno;
    sigprocmask(SIG_SETMASK, &g_mask, nullptr);
    return 0;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    for (int s : kStopping) signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    signal(SIGXFSZ, SIG_DFL);
    // The kernel ends the command with the launcher, however the launcher ends.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &g_mask, nullptr);
    close_from(3, report[1]);
    // The file found on the path first: the others before it are not there
    // to run (they would fail as in the search below).
    if (found) execve(found->c_str(), command, envp.data());
    int first = 0;
    for (const std::string& file : files) {
      execve(file.c_str(), command, envp.data());
      if (errno != ENOENT && errno != ENOTDIR && first == 0) first = errno;
    }
    const int err = first ? first : errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    exec_error = errno;
    close(report[0]);
    sigprocmask(SIG_SETMASK, &g_mask, nullptr);
    return 0;
  }
  g_child = pid;
  // A terminal's ^C and ^\ reach the command itself (one process group);
  // the launcher outlives them to clean up. Other signals are passed on.
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  for (int s : kForwarded) handle(s, forward, true);
  sigprocmask(SIG_SETMASK, &g_mask, nullptr);
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child = -1;
  for (int s : kStopping) signal(s, SIG_IGN);
  if (n == sizeof err) {
    exec_error = err;
    return 0;
  }
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

int launch(int argc, char** argv) {
  const auto options = parse(argc, argv);
  const char* timeout = getenv("DEVSIM_MODEL_TIMEOUT");
  // $DEVSIM_LIBRARY (sim/run sets it), or the library installed with this program.
  const char* library_given = getenv("DEVSIM_LIBRARY");
  if ((!library_given || !*library_given) && installed()) library_given = installed()->library.c_str();
  if (!options || (timeout && *timeout) || !library_given || !*library_given) hand_over(argv);
  const auto logging = log_plan(options->log);
  const auto library = absolute(library_given);
  struct stat st;
  if (!logging || !library || stat(library->c_str(), &st) != 0) hand_over(argv);
  const auto lib = load_simulator(library->c_str());
  if (!lib || (logging->request && !lib->known_request(logging->request->c_str()))) hand_over(argv);

  std::optional<DevicePlan> devices;
  if (!options->config.empty()) {
    const auto text = read_file(options->config);
    auto doc = text ? read_json(*text, kMaxDepth) : std::nullopt;
    if (!doc || !doc->is(Json::Kind::object)) hand_over(argv);
    // Serial peers and models are the Python launcher's; empty lists of them ask for nothing.
    std::erase_if(doc->members, [&](const auto& m) {
      if (m.first != "serial" && m.first != "models") return false;
      if (!m.second.is(Json::Kind::array) || !m.second.items.empty()) hand_over(argv);
      return true;
    });
    devices = check_devices(*doc, *lib);
    if (!devices) hand_over(argv);
  }

  std::optional<std::string> given;
  std::string where;
  if (!options->world.empty()) {
    given = absolute(options->world);
    if (!given || lstat(given->c_str(), &st) == 0 || errno != ENOENT) hand_over(argv);
    where = dirname(*given);
  } else {
    where = env_or("DEVSIM_WORLD_DIR", "/dev/shm");
    // A relative folder gives a relative world path, which the Python
    // launcher takes or refuses as its version does.
    if (where[0] != '/') hand_over(argv);
  }
  if (!usable_folder(where) || stopped()) hand_over(argv);

  Output log_file;
  if (!options->log_file.empty() && !log_file.open(options->log_file)) hand_over(argv);
  RunFolder run;
  const std::function<void()> finish = [&] {
    run.remove();
    log_file.discard();
  };
  if (!run.make(where, given.has_value(), given)) {
    finish();
    hand_over(argv);
  }
  const std::string building = run.building();
  const std::string world = given ? *given : run.folder() + "/world";
  std::vector<char> error(8192);
  const size_t failed = lib->create_world(building.c_str(), error.data(), error.size());
  if (failed) {
    finish();
    if (failed >= error.size()) hand_over(argv);
    refuse(std::string("devsim: ") + error.data(), 2);
  }
  // The folder must have room for all of the world's pages: a run that
  // fills its tmpfs would die of SIGBUS. The Python launcher looks further.
  struct statvfs fs;
  if (stat(building.c_str(), &st) != 0 || statvfs(run.folder().c_str(), &fs) != 0) {
    finish();
    hand_over(argv);
  }
  const uint64_t taken = static_cast<uint64_t>(st.st_blocks) * 512, size = static_cast<uint64_t>(st.st_size);
  const uint64_t need = size > taken ? size - taken : 0;
  if (static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < need || (devices && !build_devices(*devices, *lib)) ||
      lib->seal() < 0) {
    finish();
    hand_over(argv);
  }
  lib->set_log(logging->enabled, logging->keep, logging->path ? logging->path->c_str() : nullptr,
               logging->request ? logging->request->c_str() : nullptr);
  if (stopped()) {
    finish();
    die_of(g_stop);
  }
  // Whole now: a harness waiting for the file may attach.
  if (link(building.c_str(), world.c_str()) != 0) {
    const int err = errno;
    finish();
    if (err == EEXIST)
      refuse("devsim: the world file " + world +
                 " appeared while the world was built: give --world a path no other program uses",
             2);
    refuse("devsim: cannot publish the world file " + world + ": " + std::strerror(err), 2);
  }
  if (lib->attach(world.c_str(), error.data(), error.size())) {
    finish();
    refuse(std::string("devsim: ") + error.data(), 2);
  }

  char** command = argv + options->command;
  const auto program = which(command[0]);
  if (program) {
    switch (linking(*program)) {
      case Linked::dynamically: break;
      case Linked::statically:
        finish();
        refuse(prog() + ": " + *program +
                   " is statically linked: the simulator cannot reach its calls, which would go to the real "
                   "devices; run a dynamically linked build of it",
               2);
      case Linked::unsure:
        finish();
        hand_over(argv);
      case Linked::stopped:
        finish();
        die_of(g_stop);
    }
  }
  int exec_error = 0;
  int status = run_command(command, program, command_environment(world, *library), finish, exec_error);
  if (!exec_error && log_file.fd >= 0) {
    const std::string scratch = run.folder() + "/log";
    const int written = lib->write_log(scratch.c_str());
    if (const int err = written < 0 ? -written : log_file.commit(scratch)) {
      std::string kept;
      if (log_file.fd < 0 && !log_file.part.empty()) {
        // Written whole, but it could not take the file's place.
        kept = "; it is kept in " + log_file.part;
        log_file.part.clear();
      }
      std::fprintf(stderr, "%s: cannot write the log to %s: %s%s\n", prog().c_str(), log_file.path.c_str(),
                   std::strerror(err), kept.c_str());
      if (status == 0) status = 2;
    }
  }
  finish();
  if (exec_error) refuse(prog() + ": cannot run " + command[0] + ": " + std::strerror(exec_error), 127);
  if (status < 0) die_of(-status);
  return status;
}

}  // namespace
}  // namespace devsim::launch

int main(int argc, char** argv) {
  using namespace devsim::launch;
  sigprocmask(SIG_SETMASK, nullptr, &g_mask);
  const char* which = getenv("DEVSIM_LAUNCHER");
  if (which && std::string_view(which) == "python") hand_over(argv);
  // Until the command runs (and after it), an ending signal ends the launch
  // through the clean-up: held back, and looked for (stopped()).
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int s : kStopping) {
    handle(s, on_stop, false);
    sigaddset(&stopping, s);
  }
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
  return launch(argc, argv);
}

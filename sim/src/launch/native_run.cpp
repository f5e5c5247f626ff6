#include "native_run.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "command_lookup.hpp"
#include "command_run.hpp"
#include "device_plan.hpp"
#include "elf_linking.hpp"
#include "file_paths.hpp"
#include "installed_package.hpp"
#include "json_text.hpp"
#include "launch_environment.hpp"
#include "launch_messages.hpp"
#include "launch_signals.hpp"
#include "output_file.hpp"
#include "python_hand_over.hpp"
#include "run_folder.hpp"
#include "simulator_library.hpp"
#include "whole_file.hpp"

namespace devsim::launch {

namespace {

// The devices of the configuration `config`; a configuration this launcher
// does not take whole goes to the Python launcher.
DevicePlan configured_devices(const std::string& config, const SimulatorLibrary& lib, char** argv) {
  const auto text = read_file(config);
  auto doc = text ? read_json(*text, kMaxDepth) : std::nullopt;
  if (!doc || !doc->is(Json::Kind::object)) hand_over(argv);
  // Serial peers and models are the Python launcher's; empty lists of them ask for nothing.
  std::erase_if(doc->members, [&](const auto& m) {
    if (m.first != "serial" && m.first != "models") return false;
    if (!m.second.is(Json::Kind::array) || !m.second.items.empty()) hand_over(argv);
    return true;
  });
  auto devices = check_devices(*doc, lib);
  if (!devices) hand_over(argv);
  return std::move(*devices);
}

// Where the world goes: the path --world gives (nothing: the run's folder
// names it) and the folder the run's folder is made in.
struct WorldPlace {
  std::optional<std::string> given;
  std::string where;
};

WorldPlace world_place(const Options& options, char** argv) {
  WorldPlace place;
  if (!options.world.empty()) {
    place.given = absolute(options.world);
    struct stat st;
    if (!place.given || lstat(place.given->c_str(), &st) == 0 || errno != ENOENT) hand_over(argv);
    place.where = dirname(*place.given);
  } else {
    place.where = env_or("DEVSIM_WORLD_DIR", "/dev/shm");
    // A relative folder gives a relative world path, which the Python
    // launcher takes or refuses as its version does.
    if (place.where[0] != '/') hand_over(argv);
  }
  if (!usable_folder(place.where) || stopped()) hand_over(argv);
  return place;
}

// Whether the run's folder has room for all of the world's pages: a run
// that fills its tmpfs would die of SIGBUS. The Python launcher looks further.
bool room_for_world(const std::string& building, const std::string& folder) {
  struct stat st;
  struct statvfs fs;
  if (stat(building.c_str(), &st) != 0 || statvfs(folder.c_str(), &fs) != 0) return false;
  const uint64_t taken = static_cast<uint64_t>(st.st_blocks) * 512, size = static_cast<uint64_t>(st.st_size);
  const uint64_t need = size > taken ? size - taken : 0;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize >= need;
}

// A command the preload cannot reach is refused; one that cannot be told
// goes to the Python launcher.
void check_linking(const std::string& program, const std::function<void()>& finish, char** argv) {
  switch (linking(program)) {
    case Linked::dynamically: return;
    case Linked::statically:
      finish();
      refuse(prog() + ": " + program +
                 " is statically linked: the simulator cannot reach its calls, which would go to the real "
                 "devices; run a dynamically linked build of it",
             2);
    case Linked::unsure:
      finish();
      hand_over(argv);
    case Linked::stopped:
      finish();
      die_of(stop_signal());
  }
}

// Writes the library's log into --log-file's file (through the run's
// folder); false, said on stderr, when it could not.
bool write_log_file(const SimulatorLibrary& lib, const std::string& folder, OutputFile& log_file) {
  const std::string scratch = folder + "/log";
  const int written = lib.write_log(scratch.c_str());
  const int err = written < 0 ? -written : log_file.commit(scratch);
  if (!err) return true;
  std::string kept;
  if (log_file.fd < 0 && !log_file.part.empty()) {
    // Written whole, but it could not take the file's place.
    kept = "; it is kept in " + log_file.part;
    log_file.part.clear();
  }
  std::fprintf(stderr, "%s: cannot write the log to %s: %s%s\n", prog().c_str(), log_file.path.c_str(),
               std::strerror(err), kept.c_str());
  return false;
}

}  // namespace

int launch(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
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
  if (!options->config.empty()) devices = configured_devices(options->config, *lib, argv);
  const WorldPlace place = world_place(*options, argv);

  OutputFile log_file;
  if (!options->log_file.empty() && !log_file.open(options->log_file)) hand_over(argv);
  RunFolder run;
  const std::function<void()> finish = [&] {
    run.remove();
    log_file.discard();
  };
  if (!run.make(place.where, place.given.has_value(), place.given)) {
    finish();
    hand_over(argv);
  }
  const std::string building = run.building();
  const std::string world = place.given ? *place.given : run.folder() + "/world";
  std::vector<char> error(8192);
  const size_t failed = lib->create_world(building.c_str(), error.data(), error.size());
  if (failed) {
    finish();
    if (failed >= error.size()) hand_over(argv);
    refuse(std::string("devsim: ") + error.data(), 2);
  }
  if (!room_for_world(building, run.folder()) || (devices && !build_devices(*devices, *lib)) || lib->seal() < 0) {
    finish();
    hand_over(argv);
  }
  lib->set_log(logging->enabled, logging->keep, logging->path ? logging->path->c_str() : nullptr,
               logging->request ? logging->request->c_str() : nullptr);
  if (stopped()) {
    finish();
    die_of(stop_signal());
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
  if (program) check_linking(*program, finish, argv);
  int exec_error = 0;
  int status = run_command(command, program, command_environment(world, *library), finish, exec_error);
  if (!exec_error && log_file.fd >= 0 && !write_log_file(*lib, run.folder(), log_file) && status == 0) status = 2;
  finish();
  if (exec_error) refuse(prog() + ": cannot run " + command[0] + ": " + std::strerror(exec_error), 127);
  if (status < 0) die_of(-status);
  return status;
}

}  // namespace devsim::launch

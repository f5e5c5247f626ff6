// The run's private folder and the cleaner that takes it away, as the
// Python launcher makes them (devsim.world_file): a new folder by mkdtemp
// (mode 0700, this user's) in a folder no other user can rename it in,
// the world built in it under "building" and published by a hard link, and
// a cleaner process, forked first, that removes the folder (and the
// published name, while it is still this run's) once the launcher has gone,
// however it went.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace devsim::launch {

// Whether `folder` can hold runs' folders: a folder this user may write in,
// sticky if others may write it too (or they could rename a run's folder).
bool usable_folder(const std::string& folder);

class RunFolder {
 public:
  RunFolder() = default;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() { remove(); }

  // Makes the folder in `where` and forks the cleaner; false when either fails.
  bool make(const std::string& where, bool hidden, std::optional<std::string> published);
  // Takes the run's files away and lets the cleaner go.
  void remove();

  const std::string& folder() const { return folder_; }
  std::string building() const { return folder_ + "/building"; }

 private:
  std::string folder_;
  std::optional<std::string> published_;
  pid_t cleaner_ = -1;
  int to_cleaner_ = -1;
};

// Removes the published world (when it is the one built in `folder`) and
// the folder with all it holds.
void remove_run(const std::string& folder, const std::optional<std::string>& published);

// Closes every descriptor from `first` on but `keep`.
void close_from(int first, int keep);

}  // namespace devsim::launch

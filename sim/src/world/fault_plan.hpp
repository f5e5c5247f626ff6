// Planned misbehaviour, kept in the shared world: failing requests, forced
// poll events and terminal attributes that read back differently from what
// was written. Every function runs with the world locked.
#pragma once

#include "world_layout.hpp"

namespace devsim {

struct FlagMasks {
  unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
};

class FaultPlan {
 public:
  explicit FaultPlan(WorldState& state) : s_(state) {}

  // False when the plan is full.
  bool add_failure(const char* path, RequestId request, int err, int times, int after);
  // The errno to fail this request with, or 0 to let it run.
  int take_failure(const char* path, RequestId request) {
    return s_.failure_count ? take_planned_failure(path, request) : 0;
  }

  bool add_poll_events(const char* path, short revents, int times);
  bool take_poll_events(const char* path, short& revents);

  bool add_readback(const char* path, const FlagMasks& flip, int times);
  // A write of the attributes arms the read-back rule of its path.
  void note_attributes_written(const char* path);
  bool take_readback(const char* path, FlagMasks& flip);

  bool watches(const char* path) const;

 private:
  int take_planned_failure(const char* path, RequestId request);
  WorldState& s_;
};

}  // namespace devsim

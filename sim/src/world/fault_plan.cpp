/*
 * Keeps three bounded lists of planned faults in the shared world state: failing requests, forced
 * poll events and altered attribute read-backs. The add functions append a rule, and the take
 * functions use up the first one that fits, erasing it once its count runs out. Read-back rules
 * also need a noted attribute write before they can be taken.
 */
#include "fault_plan.hpp"

#include <cstring>

#include "world_file.hpp"

namespace devsim {

namespace {

// Takes entry `i` out of a list kept in order of planning.
template <class T>
void erase_at(T* list, uint32_t& count, uint32_t i) {
  // The ranges overlap, hence memmove; closing the gap keeps the planning order that the
  // first-match searches rely on. Needs i < count, or the unsigned length wraps.
  std::memmove(&list[i], &list[i + 1], (count - i - 1) * sizeof(T));
  --count;
}

}  // namespace

bool FaultPlan::add_failure(const char* path, RequestId request, int err, int times, int after) {
  // Nothing to plan counts as success. Stored, a zero count would step to -1 and miss the == 0
  // test that erases the rule.
  if (times <= 0) return true;
  if (s_.failure_count >= kMaxFailures) return false;
  FailureRecord& f = s_.failures[s_.failure_count++];
  put_text(f.path, path);
  f.request = request;
  f.err = err;
  f.times = times;
  f.after = after;
  return true;
}

int FaultPlan::take_planned_failure(const char* path, RequestId request) {
  for (uint32_t i = 0; i < s_.failure_count; ++i) {
    FailureRecord& f = s_.failures[i];
    if (f.request != request || !same_text(f.path, path)) continue;
    // With after = 2 and times = 1, two matching requests run, the third fails and the rule goes.
    // Returning here also keeps later rules for the same request waiting.
    if (f.after > 0) {
      --f.after;
      return 0;
    }
    // Copied first, since erasing moves the next record into the slot f refers to.
    int err = f.err;
    if (--f.times == 0) erase_at(s_.failures, s_.failure_count, i);
    return err;
  }
  return 0;
}

bool FaultPlan::add_poll_events(const char* path, short revents, int times) {
  if (times <= 0) return true;
  if (s_.poll_count >= kMaxPollPlans) return false;
  PollRecord& p = s_.polls[s_.poll_count++];
  put_text(p.path, path);
  p.revents = revents;
  p.times = times;
  return true;
}

bool FaultPlan::take_poll_events(const char* path, short& revents) {
  for (uint32_t i = 0; i < s_.poll_count; ++i) {
    PollRecord& p = s_.polls[i];
    if (!same_text(p.path, path)) continue;
    revents = static_cast<short>(p.revents);
    if (--p.times == 0) erase_at(s_.polls, s_.poll_count, i);
    return true;
  }
  return false;
}

bool FaultPlan::add_readback(const char* path, const FlagMasks& flip, int times) {
  if (times <= 0) return true;
  if (s_.readback_count >= kMaxReadbacks) return false;
  ReadbackRecord& r = s_.readbacks[s_.readback_count++];
  put_text(r.path, path);
  r.iflag = flip.iflag;
  r.oflag = flip.oflag;
  r.cflag = flip.cflag;
  r.lflag = flip.lflag;
  r.times = times;
  r.armed = 0;
  return true;
}

void FaultPlan::note_attributes_written(const char* path) {
  for (uint32_t i = 0; i < s_.readback_count; ++i)
    if (same_text(s_.readbacks[i].path, path)) s_.readbacks[i].armed = 1;
}

bool FaultPlan::take_readback(const char* path, FlagMasks& flip) {
  for (uint32_t i = 0; i < s_.readback_count; ++i) {
    ReadbackRecord& r = s_.readbacks[i];
    if (!same_text(r.path, path) || !r.armed) continue;
    flip = FlagMasks{r.iflag, r.oflag, r.cflag, r.lflag};
    // Disarmed until the next noted write, so each write alters at most one read-back per rule.
    r.armed = 0;
    if (--r.times == 0) erase_at(s_.readbacks, s_.readback_count, i);
    return true;
  }
  return false;
}

// Rules still counting down or not yet armed match too; used-up ones are already erased.
bool FaultPlan::watches(const char* path) const {
  for (uint32_t i = 0; i < s_.failure_count; ++i)
    if (same_text(s_.failures[i].path, path)) return true;
  for (uint32_t i = 0; i < s_.poll_count; ++i)
    if (same_text(s_.polls[i].path, path)) return true;
  for (uint32_t i = 0; i < s_.readback_count; ++i)
    if (same_text(s_.readbacks[i].path, path)) return true;
  return false;
}

}  // namespace devsim

/*
 * Three lists of planned faults, each entry tied to a path and used up as it is taken. A take
 * scans its list in the order the entries were added, uses the first match and erases it when its
 * count reaches zero, so asking twice can give two answers. A read-back rule must also be armed by
 * a noted attribute write before it can be taken.
 */
#include "fault_plan.hpp"

namespace devsim {

void FaultPlan::add_failure(const std::string& path, const std::string& request, int err, int times,
                            int after) {
    if (times > 0) failures_.push_back(Failure{path, request, err, times, after});
}

int FaultPlan::take_failure(const std::string& path, const std::string& request) {
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (it->path != path || it->request != request) continue;
        // An entry still counting down ends the search, so a later entry for the same request
        // waits behind it. With after 2 and times 1, two calls return 0, the third returns err and
        // the entry is gone.
        if (it->after > 0) {
            --it->after;
            return 0;
        }
        int err = it->err;
        if (--it->times == 0) failures_.erase(it);
        return err;
    }
    return 0;
}

void FaultPlan::add_poll_events(const std::string& path, short revents, int times) {
    if (times > 0) polls_.push_back(PollEvents{path, revents, times});
}

bool FaultPlan::take_poll_events(const std::string& path, short& revents) {
    for (auto it = polls_.begin(); it != polls_.end(); ++it) {
        if (it->path != path) continue;
        revents = it->revents;
        if (--it->times == 0) polls_.erase(it);
        return true;
    }
    return false;
}

void FaultPlan::add_readback(const std::string& path, const FlagMasks& flip, int times) {
    if (times > 0) readbacks_.push_back(Readback{path, flip, times, false});
}

void FaultPlan::note_attributes_written(const std::string& path) {
    for (auto& r : readbacks_)
        if (r.path == path) r.armed = true;
}

bool FaultPlan::take_readback(const std::string& path, FlagMasks& flip) {
    for (auto it = readbacks_.begin(); it != readbacks_.end(); ++it) {
        if (it->path != path || !it->armed) continue;
        flip = it->flip;
        // Disarmed until the next noted write: with times 2, a second read straight after the
        // first is not flipped.
        it->armed = false;
        if (--it->times == 0) readbacks_.erase(it);
        return true;
    }
    return false;
}

bool FaultPlan::watches(const std::string& path) const {
    for (const auto& f : failures_)
        if (f.path == path) return true;
    for (const auto& p : polls_)
        if (p.path == path) return true;
    for (const auto& r : readbacks_)
        if (r.path == path) return true;
    return false;
}

void FaultPlan::clear() {
    failures_.clear();
    polls_.clear();
    readbacks_.clear();
}

}  // namespace devsim

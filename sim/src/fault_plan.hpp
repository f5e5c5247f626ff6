// Planned misbehaviour: failing requests, forced poll events and terminal
// attributes that read back differently from what was written.
#pragma once

#include <string>
#include <vector>

namespace devsim {

struct FlagMasks {
    unsigned iflag = 0, oflag = 0, cflag = 0, lflag = 0;
};

class FaultPlan {
public:
    void add_failure(const std::string& path, const std::string& request, int err, int times, int after);
    // The errno to fail this request with, or 0 to let it run.
    int take_failure(const std::string& path, const std::string& request);

    void add_poll_events(const std::string& path, short revents, int times);
    bool take_poll_events(const std::string& path, short& revents);

    void add_readback(const std::string& path, const FlagMasks& flip, int times);
    // A write of the attributes arms the read-back rule of its path.
    void note_attributes_written(const std::string& path);
    bool take_readback(const std::string& path, FlagMasks& flip);

    bool watches(const std::string& path) const;
    bool any() const { return !failures_.empty() || !polls_.empty() || !readbacks_.empty(); }
    void clear();

private:
    struct Failure {
        std::string path, request;
        int err, times, after;
    };
    struct PollEvents {
        std::string path;
        short revents;
        int times;
    };
    struct Readback {
        std::string path;
        FlagMasks flip;
        int times;
        bool armed;
    };
    std::vector<Failure> failures_;
    std::vector<PollEvents> polls_;
    std::vector<Readback> readbacks_;
};

}  // namespace devsim

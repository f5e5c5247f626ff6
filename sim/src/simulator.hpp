// The simulator of one process: its world of devices, the descriptors that
// refer to it, and the log. Every interposed call on one of those
// descriptors comes through here; all state sits behind one lock.
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "fd_table.hpp"
#include "request_log.hpp"
#include "world.hpp"

namespace devsim {

// One call on a descriptor, described for the dispatcher.
struct Call {
    std::string request;                            // the kernel's name; faults match it
    std::function<void(Fields&)> decode_input;      // optional
    std::function<long(SimFile&)> simulated;        // the answer of a simulated device
    std::function<long()> real;                     // the C library's call (-1 and errno on failure)
    std::function<void(long, Fields&)> decode_output;  // optional; gets result or -errno
    bool writes_attributes = false;                 // arms a planned read-back difference
    std::function<void(const FlagMasks&)> flip_readback;  // set for a read of the attributes
};

class Simulator {
public:
    // The process's simulator, configured from $DEVSIM_CONFIG on first use.
    static Simulator& get();

    // Cheap test for open(): false while no path at all is simulated, traced or planned.
    static bool any_paths() { return any_paths_.load(std::memory_order_acquire); }

    int open(int dirfd, const char* path, int flags, const std::function<int()>& real_open);
    int close(int fd);
    long call(int fd, Call& call);
    int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
              const std::function<int()>& real_ppoll);

    // For a simulated device that hands out a new descriptor (a line handle);
    // called with the lock held.
    void register_descriptor(int fd, const std::string& path, std::shared_ptr<SimFile> file);

    // The control interface: configuration, inspection and the log.
    bool configure(const std::string& json_text, std::string& error);
    void reset();
    template <class Fn>
    auto with_world(Fn fn) {
        std::lock_guard<std::mutex> lock(mu_);
        struct Refresh {
            Simulator* s;
            ~Refresh() { s->refresh_gate(); }
        } refresh{this};
        return fn(world_);
    }
    std::string log_json(const char* path);
    void clear_log();
    std::string open_descriptors_json();

    // fork() must not leave the child with the lock held by a thread that is gone.
    void lock_for_fork() { mu_.lock(); }
    void unlock_after_fork() { mu_.unlock(); }

private:
    Simulator();
    void refresh_gate();
    void forget_stale(int fd);

    std::mutex mu_;
    World world_;
    FdTable fds_;
    RequestLog log_;
    std::string config_text_;  // the configuration file, applied again by reset()
    static std::atomic<bool> any_paths_;
};

}  // namespace devsim

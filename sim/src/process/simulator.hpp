// The simulator as this process sees it: the shared world it is attached
// to, the descriptors of this process that refer to it, and the log. Every
// interposed call on one of those descriptors comes through here, under this
// process's lock and then the world's.
#pragma once

#include <poll.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device_host.hpp"
#include "device_nodes.hpp"
#include "dir_listing.hpp"
#include "epoll_interest.hpp"
#include "fault_plan.hpp"
#include "fd_table.hpp"
#include "inline_fn.hpp"
#include "request_log.hpp"
#include "request_names.hpp"
#include "world_file.hpp"

namespace devsim {

// The absolute, lexically normalised form of a path as open() resolves it
// against `dirfd`; symbolic links are not followed here (Simulator::
// linked_device follows them where the real call found nothing).
std::string absolute_path(int dirfd, const char* path);

// One call on a descriptor, described for the dispatcher.
struct Call {
  RequestId request;                     // by number; faults and the log match it
  InlineFn<void(Fields&)> decode_input;  // optional
  InlineFn<long(SimFile&)> simulated;    // the answer of a simulated device
  InlineFn<long()> real;                 // the C library's call (-1 and errno on failure)
  InlineFn<void(long, Fields&)> decode_output;     // optional; gets result or -errno
  bool writes_attributes = false;                  // arms a planned read-back difference
  InlineFn<void(const FlagMasks&)> flip_readback;  // set for a read of the attributes
  // After success: the descriptor the request handed out, or -1 (optional).
  InlineFn<int()> handed_out;
};

// Lets outside_world_lock() find the world's lock of the call in progress.
class InView {
 public:
  InView(WorldLock*& slot, WorldLock& lock) : slot_(slot) { slot_ = &lock; }
  ~InView() { slot_ = nullptr; }
  InView(const InView&) = delete;
  InView& operator=(const InView&) = delete;

 private:
  WorldLock*& slot_;
};

class Simulator final : public DeviceHost {
 public:
  // The process's simulator, attached to the world named by $DEVSIM_WORLD
  // (or to a world of its own) on first use.
  static Simulator& get() {
    Simulator* s = instance_.load(std::memory_order_acquire);
    return s ? *s : make();
  }

  // Cheap test for open(): false while no path at all is simulated, traced
  // or planned, in any process of the world.
  static bool any_paths() {
    const uint32_t* word = active_word_.load(std::memory_order_acquire);
    return word && __atomic_load_n(word, __ATOMIC_ACQUIRE) != 0;
  }

  // `real_open(path)` is the C library's open of `path` (or of the pty a
  // serial peer's device path stands for); `full` is full_path(dirfd, path)
  // where the caller has it already.
  int open(int dirfd, const char* path, int flags, InlineFn<int(const char*)> real_open,
           std::string full = {});
  int close(int fd);
  // After dup, dup2, dup3 or F_DUPFD* made `to` a copy of `from`: the copy
  // is the same open file (the same I2C binding, the same line handle), and
  // what `to` was before has been closed by the kernel.
  void copied(int from, int to);
  long call(int fd, Call& call);
  // poll(2), ppoll(2), and select(2)/pselect6(2) given as poll sets (the
  // kernel polls the same way for all); `request` is the call's.
  int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
            InlineFn<int()> real_ppoll, RequestId request = call_request(CallRequest::kPpoll));
  // epoll (simulator_epoll.cpp): epoll_ctl on a simulated or traced
  // descriptor has succeeded in the kernel; and a wait on an epoll set,
  // which reports the planned events of its simulated members as poll does
  // (`request`: epoll_wait, epoll_pwait or epoll_pwait2).
  void epoll_changed(int epfd, int op, int fd, const struct epoll_event* event);
  int epoll_wait(int epfd, struct epoll_event* events, int max, const struct timespec* timeout,
                 InlineFn<int()> real_wait, RequestId request);
  // The kernel handed out `fd` again after it was closed behind the
  // simulator's back (close_range, a C library's own close): what was kept
  // about the old one (a simulated file, an epoll set, a listing) goes.
  void forget_stale(int fd);

  // The file system's side of the simulated devices: the device numbers of
  // a device file (by path, or of an open descriptor of one), the real file
  // that stands for a path of the simulated sysfs ("" for any other path),
  // and the names of the device files directly in a directory.
  std::optional<DeviceNode> node_at(int dirfd, const char* path);
  std::optional<DeviceNode> node_of(int fd);
  // A udev database entry (/run/udev/data/c136:3) of a serial peer's port
  // is a file of the same tree.
  std::string sysfs_path(int dirfd, const char* path);
  // The simulated entries directly in a sysfs directory that the machine
  // has too (/sys/class/tty: ttyUSB0), for its listing: links, files and
  // the folders on the way to others.
  std::vector<ListedName> sysfs_listed(const char* dir);
  // Whether descriptor `fd` is open on a folder or file of the simulated sysfs.
  bool in_sysfs_tree(int fd);
  // The pty of the serial peer at `path` ("" for any other path).
  std::string serial_target(int dirfd, const char* path);
  // The simulated device file (or serial peer) that `path` reaches through
  // symbolic links, resolved as the kernel resolves them; "" when it
  // reaches none. For a path the real call did not find: the simulated
  // files are not in the file system, so a link to one dangles there.
  std::string linked_device(int dirfd, const char* path);
  // What /proc/self/fd/N shows for a descriptor of a simulated device or
  // serial peer: the device path it was opened at ("" for any other).
  std::string opened_path(int fd);
  // The simulated entries directly in a directory: device files, and the
  // folders on the way to one (/dev/serial of /dev/serial/by-id/NAME).
  std::vector<ListedName> devices_in(const char* dir);
  // The empty real folder that stands for a folder on the way to a
  // simulated device that the machine does not have ("" for any other
  // path, and in a world without a file).
  std::string made_up_folder(int dirfd, const char* path);
  // The folder that the stand-in folder `stand_in` (a real path) stands
  // for ("" when it is no stand-in).
  std::string folder_stood_for(const std::string& stand_in);
  // absolute_path(dirfd, path) as the program names it: a name relative to
  // a stand-in folder (a descriptor or working folder in one) is in the
  // folder it stands for.
  std::string full_path(int dirfd, const char* path);
  // The sysfs path that /sys/dev/char/MAJOR:MINOR/subsystem leads to for a
  // simulated device of that number ("" for none).
  std::string subsystem_of(DeviceNode node);
  // Whether `fd` is a simulated event descriptor (never writable). An
  // epoll set is about to take it in: it is made able to be woken first.
  bool readable_only_before_wait(int fd);

  // The device host (device_host.hpp).
  void register_descriptor(int fd, const std::string& path, std::shared_ptr<SimFile> file) override;
  std::string events_dir() override;
  long stand_on_fifo(const SimFile& file, const std::string& fifo) override;
  long wait_for_events(int fd) override;
  long wait_for_change(uint32_t& word, uint32_t seen) override;

  // Puts this process into another world (the launcher creating one, a
  // process outside the run attaching to it). Descriptors opened in the
  // old world answer ENODEV from then on.
  void switch_world(WorldFile world);

  // The control interface: runs `fn` on the world with both locks held.
  template <class Fn>
  auto with_world(Fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    WorldLock world_lock(world_);
    struct Refresh {
      const WorldFile& w;
      ~Refresh() { w.refresh_active(); }
    } refresh{world_};
    return fn(world_);
  }
  void reset();
  // A snapshot of the log (request_log.hpp), written to `out` when it fits `cap`.
  size_t log_snapshot(const char* path, uint8_t* out, size_t cap);
  void clear_log();
  std::string open_descriptors_json();

  // fork() must not leave the child with the lock held by a thread that is
  // gone. While this process's lock is held, none of its threads holds the
  // world's lock either.
  void lock_for_fork() { mu_.lock(); }
  void unlock_after_fork() { mu_.unlock(); }

 private:
  explicit Simulator(WorldFile world);
  void take_run_folder();
  std::optional<DeviceNode> node_locked(const std::string& path);
  // Whether a simulated device's path ends in `name`.
  bool device_named(const std::string& name);
  // What is kept about a descriptor that is not a simulated file (an epoll
  // set, a directory listing) goes, as it has been closed or replaced.
  void forget_watched_locked(int fd);
  // The paths of the simulated device files there are now.
  std::vector<std::string> device_paths_locked();
  // The files of the simulated sysfs as the world describes them now.
  std::vector<SysFile> sysfs_files_locked();
  // Gives back what a file held once no descriptor of this process refers to it.
  void release_if_last(std::shared_ptr<SimFile> file);

  std::mutex mu_;
  std::string sysfs_base_;  // where the simulated sysfs is made; empty: none
  std::string events_dir_;  // empty until needed in a world without a file
  FdTable fds_;
  std::map<int, std::shared_ptr<EpollInterest>> epolls_;  // by epoll descriptor
  static std::atomic<const uint32_t*> active_word_;
  static std::atomic<Simulator*> instance_;
  static Simulator& make();
};

}  // namespace devsim

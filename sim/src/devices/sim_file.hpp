// What a simulated descriptor is: the kernel side of one open file of a
// simulated device. It names its device in the shared world by slot and id,
// and keeps what the kernel keeps per open file. Each call runs with the
// world locked and returns a result >= 0 or a negative errno.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "world_layout.hpp"

namespace devsim {

class DeviceHost;

class SimFile {
 public:
  virtual ~SimFile() = default;
  virtual const char* kind() const = 0;
  virtual long ioctl(unsigned long request, void* arg, DeviceHost& sim) = 0;
  // The same, for a file that answers some requests with its real
  // descriptor's: `fd` is the descriptor the call came on.
  virtual long ioctl_on(int /*fd*/, unsigned long request, void* arg, DeviceHost& sim) {
    return ioctl(request, arg, sim);
  }
  // Its reads and writes are those of its real descriptor (a tty's, which
  // may block): they go there as a traced file's do, without the locks.
  virtual bool real_io() const { return false; }
  // What a read (`read` true) or write of the real descriptor gave (a count
  // or -errno) becomes, for a file that knows better than the descriptor.
  virtual long real_io_done(bool /*read*/, long result, DeviceHost&) { return result; }
  // `fd` is the descriptor the call came on (one of the file's copies).
  virtual long read(void*, size_t, int /*fd*/, DeviceHost&) { return -EINVAL; }
  virtual long write(const void*, size_t, DeviceHost&) { return -EINVAL; }
  // The descriptor is closed: what it held in the world is given back.
  virtual void release(DeviceHost&) {}
  // A close(2) of a descriptor of it (each copy's): 0 or a negative errno.
  virtual long closing(DeviceHost&) { return 0; }
  // A file that answers poll(2) itself sets `revents` for `events` (a poll's
  // events, or what an epoll set registered it for) and returns true, with
  // `result` what the poll returned (< 0: -errno); the others are polled
  // through the descriptor that stands for them.
  virtual bool poll(RequestId /*request*/, uint32_t /*events*/, long long /*timeout_ns*/,
                    short& /*revents*/, long& /*result*/, DeviceHost&) {
    return false;
  }
  // Its descriptor is only ever readable (events are queued), never
  // writable, although the descriptor that stands for it is a FIFO.
  virtual bool readable_only() const { return false; }
  // A poll, select or epoll set is about to wait on a descriptor of it:
  // from now on it must be able to be woken.
  virtual void before_wait(DeviceHost&) {}

  // The access mode it was opened with (O_RDONLY, O_WRONLY, O_RDWR), which
  // F_GETFL reports whatever the descriptor standing for it was opened with.
  int access_mode() const { return access_mode_; }
  void set_access_mode(int mode) { access_mode_ = mode; }

 private:
  int access_mode_ = 2;  // O_RDWR
};

}  // namespace devsim

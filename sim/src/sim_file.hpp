// What a simulated descriptor is: the kernel side of one open file of a
// simulated device. It names its device in the shared world by slot and id,
// and keeps what the kernel keeps per open file. Each call runs with the
// world locked and returns a result >= 0 or a negative errno.
#pragma once

#include <cerrno>
#include <cstddef>

namespace devsim {

class Simulator;

class SimFile {
 public:
  virtual ~SimFile() = default;
  virtual const char* kind() const = 0;
  virtual long ioctl(unsigned long request, void* arg, Simulator& sim) = 0;
  virtual long read(void*, size_t, Simulator&) { return -EINVAL; }
  virtual long write(const void*, size_t, Simulator&) { return -EINVAL; }
  // The descriptor is closed: what it held in the world is given back.
  virtual void release(Simulator&) {}
};

}  // namespace devsim

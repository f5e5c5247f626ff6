// What a simulated device file sees of the process it runs in: the shared
// world, the world's lock of the call in progress (let go for a hop to a
// helper process), the descriptors it hands out, and the waits and FIFOs
// behind its event descriptors. The dispatcher (process/simulator.hpp) is
// the one host; a device never sees more of it than this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "world_file.hpp"

namespace devsim {

class SimFile;

class DeviceHost {
 public:
  const WorldFile& world() const { return world_; }

  // Runs `fn` (the hop to the model process) with the world's lock let go;
  // this process's lock stays held. Only within a call on a descriptor.
  template <class Fn>
  auto outside_world_lock(Fn fn) {
    held_lock_->unlock();
    auto result = fn();
    held_lock_->lock();
    return result;
  }

  // Whether a call on a descriptor is in progress (outside_world_lock may
  // be used); a file released by a close behind the simulator's back is not.
  bool in_call() const { return held_lock_ != nullptr; }

  // For a device that hands out a new descriptor (a line handle); called
  // with the locks held.
  virtual void register_descriptor(int fd, const std::string& path, std::shared_ptr<SimFile> file) = 0;
  // Where the FIFOs behind event descriptors are made (beside the world file).
  virtual std::string events_dir() = 0;
  // Puts the FIFO `fifo` (made when missing) under every descriptor of this
  // process that refers to `file`, in place of what stood for it, keeping
  // each one's close-on-exec and the file's O_NONBLOCK; 0 or -errno.
  virtual long stand_on_fifo(const SimFile& file, const std::string& fifo) = 0;
  // Within a call on `fd`: waits, with both locks let go, until its FIFO
  // is readable or a short while has passed, for the caller to look again.
  // -EAGAIN at once for a non-blocking descriptor; -EINTR for a signal.
  virtual long wait_for_events(int fd) = 0;
  // Within a call on a descriptor: waits, with both locks let go, until the
  // world's word `word` is no longer `seen` (moved on by another process
  // with move_on_and_wake); 0, or -EINTR for a signal.
  virtual long wait_for_change(uint32_t& word, uint32_t seen) = 0;

 protected:
  explicit DeviceHost(WorldFile world) : world_(std::move(world)) {}
  ~DeviceHost() = default;
  DeviceHost(const DeviceHost&) = delete;
  DeviceHost& operator=(const DeviceHost&) = delete;

  WorldFile world_;
  WorldLock* held_lock_ = nullptr;  // the world's lock of the call in progress
};

}  // namespace devsim

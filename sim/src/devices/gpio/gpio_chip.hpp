// A GPIO chip behind the character device: chip and line information (v1
// and v2), watches of line information, and line requests, which return
// v1 line handles (gpio_line_handle.hpp) or v2 line requests
// (gpio_line_request.hpp). The lines live in the shared world, so a line
// one process holds is busy for all.
#pragma once

#include <cstdint>
#include <string>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

class GpioChipFile : public SimFile {
 public:
  // `file_id` names this open file in the world (its queue of line-info
  // changes, the FIFO that wakes its readers).
  GpioChipFile(uint32_t slot, uint64_t id, uint64_t file_id);
  const char* kind() const override { return "gpio-chip"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  // The line-info changes of the watched lines.
  long read(void* buf, size_t count, int fd, DeviceHost& sim) override;
  void release(DeviceHost& sim) override;
  bool readable_only() const override { return true; }
  // The chip gone (taken away, replaced): POLLHUP and POLLERR, as the kernel's.
  bool poll(RequestId request, uint32_t events, long long timeout_ns, short& revents, long& result,
            DeviceHost& sim) override;
  void before_wait(DeviceHost& sim) override { (void)wakeable(sim); }

 private:
  uint32_t slot_;
  uint64_t id_;
  uint64_t file_id_;
  uint32_t owner_pid_;
  // Whether this process's descriptors of the file stand on its FIFO yet.
  bool on_fifo_ = false;
  std::string fifo(DeviceHost& sim) const;
  // Puts the FIFO under the file's descriptors, once: 0 or -errno.
  long wakeable(DeviceHost& sim);
  long line_info_v1(ChipRecord& chip, void* arg, bool watch, DeviceHost& sim);
  long line_info_v2(ChipRecord& chip, void* arg, bool watch, DeviceHost& sim);
  // Starts watching `offset` with the ABI `kind` (kLineInfoChanges or ...V1).
  long watch(ChipRecord& chip, uint32_t offset, uint32_t kind, DeviceHost& sim);
  long unwatch(ChipRecord& chip, void* arg, DeviceHost& sim);
};

}  // namespace devsim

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
  // changes); `fifo` is the FIFO its descriptor stands on, if any.
  GpioChipFile(uint32_t slot, uint64_t id, uint64_t file_id, std::string fifo);
  const char* kind() const override { return "gpio-chip"; }
  long ioctl(unsigned long request, void* arg, Simulator& sim) override;
  // The line-info changes of the watched lines.
  long read(void* buf, size_t count, int fd, Simulator& sim) override;
  void release(Simulator& sim) override;
  bool readable_only() const override { return true; }

 private:
  uint32_t slot_;
  uint64_t id_;
  uint64_t file_id_;
  std::string fifo_;
  uint32_t owner_pid_;
  long line_info_v2(ChipRecord& chip, void* arg, bool watch, Simulator& sim);
  long unwatch(ChipRecord& chip, void* arg, Simulator& sim);
};

}  // namespace devsim

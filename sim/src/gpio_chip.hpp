// A GPIO chip behind the character device, uAPI v1: chip and line
// information, line requests, and the line handles they return. The lines
// live in the shared world, so a line one process holds is busy for all.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

// Whether a line is held. A line whose holder process has died is given
// back here, as the kernel gives it back when the process's descriptors close.
bool line_held(LineRecord& line);

// Physical level: what an output drives, or what lies on an input.
inline int physical_level(const LineRecord& line) {
  return line.output ? line.driven_level : line.input_level;
}

class GpioChipFile : public SimFile {
 public:
  GpioChipFile(uint32_t slot, uint64_t id) : slot_(slot), id_(id) {}
  const char* kind() const override { return "gpio-chip"; }
  long ioctl(unsigned long request, void* arg, Simulator& sim) override;

 private:
  uint32_t slot_;
  uint64_t id_;
  long line_handle(ChipRecord& chip, void* arg, Simulator& sim);
};

class GpioLineHandleFile : public SimFile {
 public:
  GpioLineHandleFile(uint32_t slot, uint64_t chip_id, uint64_t id, std::vector<uint32_t> offsets)
      : slot_(slot), chip_id_(chip_id), id_(id), offsets_(std::move(offsets)) {}
  const char* kind() const override { return "gpio-linehandle"; }
  long ioctl(unsigned long request, void* arg, Simulator& sim) override;
  // Closing the handle gives the lines back.
  void release(Simulator& sim) override;

 private:
  uint32_t slot_;
  uint64_t chip_id_;
  uint64_t id_;
  std::vector<uint32_t> offsets_;
  // The lines, while this handle still holds them (not after a reset).
  LineRecord* lines(Simulator& sim) const;
};

}  // namespace devsim

// A v1 line handle (GPIO_GET_LINEHANDLE_IOCTL): values of its lines, got
// and set together; closing it gives the lines back.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

// Makes the handle that `arg` (a gpiohandle_request) asks for.
long request_line_handle(ChipRecord& chip, uint32_t slot, void* arg, Simulator& sim);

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

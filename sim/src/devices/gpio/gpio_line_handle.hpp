// The v1 requests: a line handle (GPIO_GET_LINEHANDLE_IOCTL), whose lines'
// values are got and set together, and a line event handle
// (GPIO_GET_LINEEVENT_IOCTL), one input whose edges are read from it.
// Closing either gives its lines back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

// Makes the handle that `arg` (a gpiohandle_request) asks for.
long request_line_handle(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim);

class GpioLineHandleFile : public SimFile {
 public:
  GpioLineHandleFile(uint32_t slot, uint64_t chip_id, uint64_t id, std::vector<uint32_t> offsets)
      : slot_(slot), chip_id_(chip_id), id_(id), offsets_(std::move(offsets)) {}
  const char* kind() const override { return "gpio-linehandle"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  // Closing the handle gives the lines back.
  void release(DeviceHost& sim) override;

 private:
  uint32_t slot_;
  uint64_t chip_id_;
  uint64_t id_;
  std::vector<uint32_t> offsets_;
  // The lines, while this handle still holds them (not after a reset).
  LineRecord* lines(DeviceHost& sim) const;
};

// Makes the event handle that `arg` (a gpioevent_request) asks for.
long request_line_events(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim);

class GpioLineEventFile : public SimFile {
 public:
  GpioLineEventFile(uint32_t slot, uint64_t chip_id, uint64_t id, uint32_t offset,
                    std::string fifo);
  const char* kind() const override { return "gpio-lineevent"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long read(void* buf, size_t count, int fd, DeviceHost& sim) override;
  void release(DeviceHost& sim) override;
  bool readable_only() const override { return true; }
  // The chip gone (taken away, replaced): POLLHUP and POLLERR, as the kernel's.
  bool poll(RequestId request, uint32_t events, long long timeout_ns, short& revents, long& result,
            DeviceHost& sim) override;

 private:
  uint32_t slot_;
  uint64_t chip_id_;
  uint64_t id_;
  std::vector<uint32_t> offsets_;  // its one line
  std::string fifo_;
  uint32_t owner_pid_;
};

}  // namespace devsim

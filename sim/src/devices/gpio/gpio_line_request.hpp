// A v2 line request (GPIO_V2_GET_LINE_IOCTL): its lines' values got and set
// under a mask, their configuration changed in place, and the edge events
// they detect read from its descriptor. Closing it gives the lines back.
#pragma once

#include <linux/gpio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

// Makes the request that `arg` (a gpio_v2_line_request) asks for.
long request_lines_v2(ChipRecord& chip, uint32_t slot, void* arg, DeviceHost& sim);

class GpioLineRequestFile : public SimFile {
 public:
  GpioLineRequestFile(uint32_t slot, uint64_t chip_id, uint64_t id, std::vector<uint32_t> offsets,
                      uint32_t event_buffer_size, std::string fifo);
  const char* kind() const override { return "gpio-linerequest"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long read(void* buf, size_t count, int fd, DeviceHost& sim) override;
  void release(DeviceHost& sim) override;
  bool readable_only() const override { return true; }
  // The chip gone (taken away, replaced): POLLHUP and POLLERR, as the kernel's.
  bool poll(RequestId request, uint32_t events, long long timeout_ns, short& revents, long& result,
            DeviceHost& sim) override;

  // For a checked configuration: the queue of edge events it needs.
  long prepare_events(const gpio_v2_line_config& config, DeviceHost& sim);
  // Applies it to the lines; `requesting` for the request itself, else
  // GPIO_V2_LINE_SET_CONFIG_IOCTL. Returns what the models answered.
  long apply(ChipRecord& chip, const gpio_v2_line_config& config, bool requesting,
             DeviceHost& sim);

 private:
  uint32_t slot_;
  uint64_t chip_id_;
  uint64_t id_;
  std::vector<uint32_t> offsets_;
  uint32_t event_buffer_size_;  // as asked: 0 for the kernel's default
  std::string fifo_;
  uint32_t owner_pid_;
  ChipRecord* chip(DeviceHost& sim) const;
  LineRecord* lines(DeviceHost& sim) const;
};

}  // namespace devsim

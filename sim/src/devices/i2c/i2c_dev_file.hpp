// An open file of an i2c-dev adapter (/dev/i2c-N): the rules of i2c-dev for
// its ioctls, read(2) and write(2), with the I2C_SLAVE binding and ten-bit
// setting that the kernel keeps per open file. The transfers go to the bus
// (bus_transfer.hpp), SMBus ones by way of smbus.hpp.
#pragma once

#include <cstdint>

#include "sim_file.hpp"
#include "world_file.hpp"

namespace devsim {

class I2cAdapterFile : public SimFile {
 public:
  I2cAdapterFile(uint32_t slot, uint64_t id) : slot_(slot), id_(id) {}
  const char* kind() const override { return "i2c-adapter"; }
  long ioctl(unsigned long request, void* arg, DeviceHost& sim) override;
  long read(void* buf, size_t count, int fd, DeviceHost& sim) override;
  long write(const void* buf, size_t count, DeviceHost& sim) override;

 private:
  uint32_t slot_;
  uint64_t id_;
  unsigned address_ = 0;  // the client address of this open file
  bool tenbit_ = false;

  long rdwr(DeviceHost& sim, AdapterRecord& bus, void* arg);
  long plain(DeviceHost& sim, AdapterRecord& bus, void* buf, size_t count, bool reading);
};

}  // namespace devsim

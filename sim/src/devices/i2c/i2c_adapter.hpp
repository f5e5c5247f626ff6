// An i2c-dev adapter: the bus with its peripherals in the shared world, and
// the open files on it, each with its own I2C_SLAVE binding as the kernel
// keeps one per file.
#pragma once

#include <cstdint>

#include "sim_file.hpp"
#include "world_file.hpp"

struct i2c_msg;

namespace devsim {

// Runs already validated messages on the bus, in order; stops at the first
// address that is not acknowledged. Returns the message count or -errno.
long i2c_transfer(DeviceHost& sim, AdapterRecord& bus, i2c_msg* msgs, unsigned count);

// The funcs mask an adapter reports unless configured otherwise.
uint64_t default_i2c_funcs();

inline bool address_bit(const uint8_t* bits, unsigned address) {
  return address < kI2cAddressBits && (bits[address / 8] >> (address % 8)) & 1;
}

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
  bool pec_ = false;

  long rdwr(DeviceHost& sim, AdapterRecord& bus, void* arg);
  long smbus(DeviceHost& sim, AdapterRecord& bus, void* arg);
  long plain(DeviceHost& sim, AdapterRecord& bus, void* buf, size_t count, bool reading);
};

}  // namespace devsim

#include "bus_transfer.hpp"

#include <linux/i2c.h>

#include "memory_device.hpp"
#include "model_device.hpp"

namespace devsim {

uint64_t default_i2c_funcs() {
  return I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~static_cast<uint64_t>(I2C_FUNC_SMBUS_PEC));
}

long i2c_transfer(DeviceHost& host, AdapterRecord& bus, i2c_msg* msgs, unsigned count) {
  const WorldFile& world = host.world();
  for (unsigned i = 0; i < count; ++i) {
    i2c_msg& m = msgs[i];
    // Ten-bit addressing is not offered by this adapter, and seven-bit
    // addresses stop at 0x7F: nothing answers anything else.
    bool addressable = !(m.flags & I2C_M_TEN) && m.addr < kI2cAddresses;
    if (!addressable || address_bit(bus.nack, m.addr)) return -bus.nack_errno;
    DeviceRecord& dev = bus.devices[m.addr];
    if (!dev.present) return -bus.nack_errno;
    if (dev.model) {
      if (long r = model_message(host, bus, m); r < 0) return r;
      continue;
    }
    if (m.flags & I2C_M_RD)
      memory_read(world, dev, m.buf, m.len);
    else
      memory_write(world, dev, m.buf, m.len);
  }
  return count;
}

}  // namespace devsim

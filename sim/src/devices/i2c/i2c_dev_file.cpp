#include "i2c_dev_file.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include "bus_transfer.hpp"
#include "smbus.hpp"

namespace devsim {

namespace {

// The largest message that i2c-dev lets through, in I2C_RDWR and in
// read(2)/write(2) alike.
constexpr unsigned kMaxMessageLen = 8192;

}  // namespace

long I2cAdapterFile::ioctl(unsigned long request, void* arg, DeviceHost& sim) {
  const WorldFile& world = sim.world();
  AdapterRecord* bus = world.adapter_by_id(slot_, id_);
  // The adapter went away under the open file (it was reset or replaced),
  // as when a USB adapter is unplugged.
  if (!bus) return -ENODEV;
  unsigned long value = reinterpret_cast<unsigned long>(arg);
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
      if (value > 0x3FF || (!tenbit_ && value > 0x7F)) return -EINVAL;
      if (request == I2C_SLAVE && address_bit(bus->busy, static_cast<unsigned>(value)))
        return -EBUSY;
      address_ = static_cast<unsigned>(value);
      return 0;
    case I2C_TENBIT:
      // Only valid on an adapter with I2C_FUNC_10BIT_ADDR, which this is not.
      if (value && !(bus->funcs & I2C_FUNC_10BIT_ADDR)) return -EINVAL;
      tenbit_ = value != 0;
      return 0;
    // PEC bytes are neither generated nor checked (smbus.hpp): the setting
    // is taken, as i2c-dev takes it, and changes nothing.
    case I2C_PEC: return 0;
    case I2C_FUNCS:
      if (!arg) return -EFAULT;
      *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(bus->funcs);
      return 0;
    // The adapter's retries after lost arbitration and its transfer timeout
    // (in units of 10 ms): the simulated bus never loses arbitration and
    // answers at once, so neither has anything to act on; i2c-dev takes any
    // retry count and refuses a timeout above INT_MAX, and so does this.
    case I2C_RETRIES: return 0;
    case I2C_TIMEOUT: return value > 0x7FFFFFFF ? -EINVAL : 0;
    case I2C_RDWR: return rdwr(sim, *bus, arg);
    case I2C_SMBUS: return smbus_transfer(sim, *bus, address_, tenbit_, arg);
    default:
      // i2c-dev answers a request it does not know with ENOTTY.
      return -ENOTTY;
  }
}

long I2cAdapterFile::rdwr(DeviceHost& sim, AdapterRecord& bus, void* arg) {
  if (!arg) return -EFAULT;
  auto* set = static_cast<i2c_rdwr_ioctl_data*>(arg);
  if (set->nmsgs == 0 || set->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
  if (!set->msgs) return -EFAULT;
  for (unsigned i = 0; i < set->nmsgs; ++i) {
    const i2c_msg& m = set->msgs[i];
    if (m.len > kMaxMessageLen) return -EINVAL;
    if (m.len > 0 && !m.buf) return -EFAULT;
    // A length given by the first received byte needs SMBus block
    // support, which this adapter does not report.
    if (m.flags & I2C_M_RECV_LEN) return -EOPNOTSUPP;
  }
  if (!(bus.funcs & I2C_FUNC_I2C)) return -EOPNOTSUPP;
  return i2c_transfer(sim, bus, set->msgs, set->nmsgs);
}

long I2cAdapterFile::plain(DeviceHost& sim, AdapterRecord& bus, void* buf, size_t count,
                           bool reading) {
  if (count > kMaxMessageLen) count = kMaxMessageLen;
  if (!(bus.funcs & I2C_FUNC_I2C)) return -EOPNOTSUPP;
  i2c_msg m{};
  m.addr = static_cast<__u16>(address_);
  m.flags = static_cast<__u16>((tenbit_ ? I2C_M_TEN : 0) | (reading ? I2C_M_RD : 0));
  m.len = static_cast<__u16>(count);
  m.buf = static_cast<__u8*>(buf);
  long r = i2c_transfer(sim, bus, &m, 1);
  return r < 0 ? r : static_cast<long>(count);
}

long I2cAdapterFile::read(void* buf, size_t count, int, DeviceHost& sim) {
  AdapterRecord* bus = sim.world().adapter_by_id(slot_, id_);
  return bus ? plain(sim, *bus, buf, count, true) : -ENODEV;
}

long I2cAdapterFile::write(const void* buf, size_t count, DeviceHost& sim) {
  AdapterRecord* bus = sim.world().adapter_by_id(slot_, id_);
  // A write message is not changed by the bus; the cast only fits i2c_msg.
  return bus ? plain(sim, *bus, const_cast<void*>(buf), count, false) : -ENODEV;
}

}  // namespace devsim

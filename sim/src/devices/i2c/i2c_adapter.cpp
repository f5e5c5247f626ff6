#include "i2c_adapter.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstring>

#include "model_link.hpp"
#include "device_host.hpp"

namespace devsim {

namespace {

// The largest message that i2c-dev lets through, in I2C_RDWR and in
// read(2)/write(2) alike.
constexpr unsigned kMaxMessageLen = 8192;

// A register-pointer memory such as a 24C02 EEPROM: a write message sets the
// pointer from its first byte(s) and stores the rest from there on; a read
// message returns bytes from the pointer on. The pointer wraps at the end.
void memory_write(const WorldFile& world, DeviceRecord& dev, const uint8_t* data, size_t len) {
  if (dev.memory_size == 0) return;
  uint8_t* memory = world.at<uint8_t>(dev.memory_offset);
  size_t i = 0;
  if (len > 0) {
    // The first byte(s) of a write are the register pointer, most
    // significant first on two-byte parts such as a 24C32.
    uint32_t ptr = 0;
    for (; i < len && i < dev.address_bytes; ++i) ptr = (ptr << 8) | data[i];
    dev.pointer = ptr % dev.memory_size;
  }
  for (; i < len; ++i) {
    memory[dev.pointer] = data[i];
    dev.pointer = (dev.pointer + 1) % dev.memory_size;
  }
}

void memory_read(const WorldFile& world, DeviceRecord& dev, uint8_t* data, size_t len) {
  if (dev.memory_size == 0) {
    std::memset(data, 0xFF, len);  // an idle bus reads as ones
    return;
  }
  const uint8_t* memory = world.at<uint8_t>(dev.memory_offset);
  for (size_t i = 0; i < len; ++i) {
    data[i] = memory[dev.pointer];
    dev.pointer = (dev.pointer + 1) % dev.memory_size;
  }
}

// A message to a device that a model plays goes to the model process, with
// the world let go meanwhile: the model may act on the world itself.
long model_message(DeviceHost& sim, AdapterRecord& bus, i2c_msg& m) {
  const std::string path = text_of(bus.path);
  const char* socket = sim.world().header().model_socket;
  const bool reading = m.flags & I2C_M_RD;
  uint32_t count = m.len;
  ModelAnswer answer = sim.outside_world_lock([&] {
    return reading ? ask_model(socket, ModelRequest::kI2cRead, path, m.addr,
                               reinterpret_cast<const uint8_t*>(&count), sizeof count)
                   : ask_model(socket, ModelRequest::kI2cWrite, path, m.addr, m.buf, m.len);
  });
  if (answer.status < 0) return answer.status;
  if (reading) {
    // The model process has checked that it answers exactly `count` bytes.
    if (answer.data.size() != count) return -EIO;
    std::memcpy(m.buf, answer.data.data(), count);
  }
  return 0;
}

}  // namespace

namespace {

// An adapter without I2C_FUNC_I2C is an SMBus controller: it has no plain
// I2C transfers (i2c-dev's I2C_RDWR, read and write get EOPNOTSUPP from the
// i2c core, which finds no master_xfer), and of the SMBus transactions only
// those it reports, since the core has no I2C transfers to emulate the
// others with. These are the bits that report one of them.
uint64_t smbus_funcs(unsigned size, bool reading) {
  switch (size) {
    case I2C_SMBUS_QUICK: return I2C_FUNC_SMBUS_QUICK;
    case I2C_SMBUS_BYTE: return reading ? I2C_FUNC_SMBUS_READ_BYTE : I2C_FUNC_SMBUS_WRITE_BYTE;
    case I2C_SMBUS_BYTE_DATA:
      return reading ? I2C_FUNC_SMBUS_READ_BYTE_DATA : I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
    case I2C_SMBUS_WORD_DATA:
      return reading ? I2C_FUNC_SMBUS_READ_WORD_DATA : I2C_FUNC_SMBUS_WRITE_WORD_DATA;
    case I2C_SMBUS_PROC_CALL: return I2C_FUNC_SMBUS_PROC_CALL;
    case I2C_SMBUS_BLOCK_DATA:
      return reading ? I2C_FUNC_SMBUS_READ_BLOCK_DATA : I2C_FUNC_SMBUS_WRITE_BLOCK_DATA;
    case I2C_SMBUS_BLOCK_PROC_CALL: return I2C_FUNC_SMBUS_BLOCK_PROC_CALL;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      return reading ? I2C_FUNC_SMBUS_READ_I2C_BLOCK : I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
    default: return 0;
  }
}

}  // namespace

uint64_t default_i2c_funcs() {
  return I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~static_cast<uint64_t>(I2C_FUNC_SMBUS_PEC));
}

long i2c_transfer(DeviceHost& sim, AdapterRecord& bus, i2c_msg* msgs, unsigned count) {
  const WorldFile& world = sim.world();
  for (unsigned i = 0; i < count; ++i) {
    i2c_msg& m = msgs[i];
    // Ten-bit addressing is not offered by this adapter, and seven-bit
    // addresses stop at 0x7F: nothing answers anything else.
    bool addressable = !(m.flags & I2C_M_TEN) && m.addr < kI2cAddresses;
    if (!addressable || address_bit(bus.nack, m.addr)) return -bus.nack_errno;
    DeviceRecord& dev = bus.devices[m.addr];
    if (!dev.present) return -bus.nack_errno;
    if (dev.model) {
      if (long r = model_message(sim, bus, m); r < 0) return r;
      continue;
    }
    if (m.flags & I2C_M_RD)
      memory_read(world, dev, m.buf, m.len);
    else
      memory_write(world, dev, m.buf, m.len);
  }
  return count;
}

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
    case I2C_PEC: pec_ = value != 0; return 0;
    case I2C_FUNCS:
      if (!arg) return -EFAULT;
      *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(bus->funcs);
      return 0;
    case I2C_RETRIES: return 0;
    case I2C_TIMEOUT: return value > 0x7FFFFFFF ? -EINVAL : 0;
    case I2C_RDWR: return rdwr(sim, *bus, arg);
    case I2C_SMBUS: return smbus(sim, *bus, arg);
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

// SMBus requests carried as plain I2C messages, the way an adapter without
// SMBus hardware has them emulated. PEC bytes are not generated.
long I2cAdapterFile::smbus(DeviceHost& sim, AdapterRecord& bus, void* arg) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<i2c_smbus_ioctl_data*>(arg);
  bool reading = req->read_write == I2C_SMBUS_READ;
  if (!reading && req->read_write != I2C_SMBUS_WRITE) return -EINVAL;
  const unsigned size = req->size;
  if (size > I2C_SMBUS_I2C_BLOCK_DATA) return -EINVAL;
  bool needs_data = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !reading));
  if (needs_data && !req->data) return -EINVAL;
  i2c_smbus_data* data = req->data;
  if (!(bus.funcs & I2C_FUNC_I2C) && !(bus.funcs & smbus_funcs(size, reading)))
    return -EOPNOTSUPP;

  uint8_t out[I2C_SMBUS_BLOCK_MAX + 2] = {req->command};
  uint8_t in[I2C_SMBUS_BLOCK_MAX] = {};
  i2c_msg msgs[2]{};
  const __u16 flags = tenbit_ ? I2C_M_TEN : 0;
  for (auto& m : msgs) {
    m.addr = static_cast<__u16>(address_);
    m.flags = flags;
  }
  msgs[0].buf = out;
  msgs[1].buf = in;
  msgs[1].flags |= I2C_M_RD;
  unsigned count = 1;
  switch (size) {
    case I2C_SMBUS_QUICK:
      msgs[0].len = 0;
      if (reading) msgs[0].flags |= I2C_M_RD;
      break;
    case I2C_SMBUS_BYTE:
      if (reading) {
        msgs[0].flags |= I2C_M_RD;
        msgs[0].buf = in;
      }
      msgs[0].len = 1;
      break;
    case I2C_SMBUS_BYTE_DATA:
      if (reading) {
        msgs[0].len = 1;
        msgs[1].len = 1;
        count = 2;
      } else {
        out[1] = data->byte;
        msgs[0].len = 2;
      }
      break;
    case I2C_SMBUS_WORD_DATA:
      if (reading) {
        msgs[0].len = 1;
        msgs[1].len = 2;
        count = 2;
      } else {
        out[1] = data->word & 0xFF;
        out[2] = data->word >> 8;
        msgs[0].len = 3;
      }
      break;
    case I2C_SMBUS_PROC_CALL:
      out[1] = data->word & 0xFF;
      out[2] = data->word >> 8;
      msgs[0].len = 3;
      msgs[1].len = 2;
      count = 2;
      reading = true;
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (reading) return -EOPNOTSUPP;  // needs I2C_M_RECV_LEN
      if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      std::memcpy(out + 1, data->block, data->block[0] + 1u);
      msgs[0].len = static_cast<__u16>(data->block[0] + 2);
      break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      if (reading) {
        msgs[0].len = 1;
        msgs[1].len = data->block[0];
        count = 2;
      } else {
        std::memcpy(out + 1, data->block + 1, data->block[0]);
        msgs[0].len = static_cast<__u16>(data->block[0] + 1);
      }
      break;
    default: return -EOPNOTSUPP;  // block process call needs I2C_M_RECV_LEN
  }
  long r = i2c_transfer(sim, bus, msgs, count);
  if (r < 0) return r;
  if (!reading) return 0;
  switch (size) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA: data->byte = in[0]; break;
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL: data->word = static_cast<__u16>(in[0] | (in[1] << 8)); break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA: std::memcpy(data->block + 1, in, data->block[0]); break;
    default: break;
  }
  return 0;
}

}  // namespace devsim

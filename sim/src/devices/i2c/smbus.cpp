/*
 * Turns one SMBus request into one or two I2C messages, sends them as a single transfer and
 * unpacks what was read into the caller's data. The checks on arguments, capabilities and block
 * length all come before the transfer, so a request they refuse puts nothing on the bus. Payloads
 * go through local buffers, so the caller's data is written only after the whole transfer has
 * succeeded.
 */
#include "smbus.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

#include "bus_transfer.hpp"

namespace devsim {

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

long smbus_transfer(DeviceHost& host, AdapterRecord& bus, unsigned address, bool tenbit, void* arg) {
  if (!arg) return -EFAULT;
  auto* req = static_cast<i2c_smbus_ioctl_data*>(arg);
  bool reading = req->read_write == I2C_SMBUS_READ;
  if (!reading && req->read_write != I2C_SMBUS_WRITE) return -EINVAL;
  const unsigned size = req->size;
  if (size > I2C_SMBUS_I2C_BLOCK_DATA) return -EINVAL;
  // A quick command carries its one bit in the direction and a byte write sends only the command,
  // so these two may come with a null data pointer.
  bool needs_data = !(size == I2C_SMBUS_QUICK || (size == I2C_SMBUS_BYTE && !reading));
  if (needs_data && !req->data) return -EINVAL;
  i2c_smbus_data* data = req->data;
  // Plain I2C alone is enough to pass here; the switch below can still refuse the size.
  if (!(bus.funcs & I2C_FUNC_I2C) && !(bus.funcs & smbus_funcs(size, reading)))
    return -EOPNOTSUPP;

  // Room for the largest case, a block write: command, count and 32 data bytes make 34.
  uint8_t out[I2C_SMBUS_BLOCK_MAX + 2] = {req->command};
  uint8_t in[I2C_SMBUS_BLOCK_MAX] = {};
  i2c_msg msgs[2]{};
  const __u16 flags = tenbit ? I2C_M_TEN : 0;
  for (auto& m : msgs) {
    m.addr = static_cast<__u16>(address);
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
      // A byte read sends no command first: message 0 itself becomes the read and fills in[0].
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
        // Low byte first: 0x1234 goes out as 0x34, then 0x12.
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
      // The request may be marked as a write, yet its reply has to reach the copy back below.
      reading = true;
      break;
    case I2C_SMBUS_BLOCK_DATA:
      if (reading) return -EOPNOTSUPP;  // needs I2C_M_RECV_LEN
      if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      // The count byte goes on the wire too: for a count of 3, four bytes are copied and the
      // message is 5 long with the command.
      std::memcpy(out + 1, data->block, data->block[0] + 1u);
      msgs[0].len = static_cast<__u16>(data->block[0] + 2);
      break;
    case I2C_SMBUS_I2C_BLOCK_BROKEN:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      // Checked for reads as well, since block[0] is then the length to read and later the size of
      // the copy back.
      if (data->block[0] == 0 || data->block[0] > I2C_SMBUS_BLOCK_MAX) return -EINVAL;
      if (reading) {
        msgs[0].len = 1;
        msgs[1].len = data->block[0];
        count = 2;
      } else {
        // Here the count stays off the wire: a count of 3 gives a message of 4 bytes.
        std::memcpy(out + 1, data->block + 1, data->block[0]);
        msgs[0].len = static_cast<__u16>(data->block[0] + 1);
      }
      break;
    default: return -EOPNOTSUPP;  // block process call needs I2C_M_RECV_LEN
  }
  long r = i2c_transfer(host, bus, msgs, count);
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

// The bus of an i2c-dev adapter: messages, already validated by the open
// file, run in order on the peripherals of the shared world, as the i2c
// core hands them to an adapter's master_xfer.
#pragma once

#include <cstdint>

#include "device_host.hpp"

struct i2c_msg;

namespace devsim {

// Runs the messages in order; stops at the first address that is not
// acknowledged. Returns the message count or -errno.
long i2c_transfer(DeviceHost& host, AdapterRecord& bus, i2c_msg* msgs, unsigned count);

// The funcs mask an adapter reports unless configured otherwise.
uint64_t default_i2c_funcs();

inline bool address_bit(const uint8_t* bits, unsigned address) {
  return address < kI2cAddressBits && (bits[address / 8] >> (address % 8)) & 1;
}

}  // namespace devsim

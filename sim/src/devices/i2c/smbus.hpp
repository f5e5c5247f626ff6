// SMBus transactions (I2C_SMBUS) carried as plain I2C messages on the bus,
// the way the i2c core emulates them for an adapter without SMBus hardware;
// an SMBus-only adapter answers just the transactions its funcs report.
// PEC bytes are not generated.
#pragma once

#include "device_host.hpp"

namespace devsim {

// One i2c_smbus_ioctl_data (`arg`) for the client at `address`: 0 or -errno.
long smbus_transfer(DeviceHost& host, AdapterRecord& bus, unsigned address, bool tenbit, void* arg);

}  // namespace devsim

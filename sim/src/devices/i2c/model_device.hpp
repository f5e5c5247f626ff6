// A peripheral that a Python model plays: each message goes to the model
// process of the run, with the world let go meanwhile, since the model may
// act on the world itself.
#pragma once

#include "device_host.hpp"

struct i2c_msg;

namespace devsim {

// One message of a transfer to the model's device: 0 or -errno.
long model_message(DeviceHost& host, AdapterRecord& bus, i2c_msg& m);

}  // namespace devsim

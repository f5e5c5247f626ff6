/*
 * Carries one I2C message to the model process and back: a write sends its bytes, a read sends
 * only the wanted length and copies the answer into the message's buffer.
 */
#include "model_device.hpp"

#include <linux/i2c.h>

#include <cerrno>
#include <cstring>

#include "model_link.hpp"

namespace devsim {

long model_message(DeviceHost& host, AdapterRecord& bus, i2c_msg& m) {
  // Copied before the lock is let go, since the model may act on the world while it answers.
  const std::string path = text_of(bus.path);
  const char* socket = host.world().header().model_socket;
  const bool reading = m.flags & I2C_M_RD;
  uint32_t count = m.len;
  ModelAnswer answer = host.outside_world_lock([&] {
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

}  // namespace devsim

#include "memory_device.hpp"

#include <cstring>

namespace devsim {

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

}  // namespace devsim

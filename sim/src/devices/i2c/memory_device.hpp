// The peripheral the simulator plays itself: a register-pointer memory such
// as a 24C02 EEPROM, kept in the world's arena. A write message sets the
// pointer from its first byte(s) and stores the rest from there on; a read
// message returns bytes from the pointer on. The pointer wraps at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "world_file.hpp"

namespace devsim {

void memory_write(const WorldFile& world, DeviceRecord& dev, const uint8_t* data, size_t len);
// A device without memory reads as an idle bus does: all ones.
void memory_read(const WorldFile& world, DeviceRecord& dev, uint8_t* data, size_t len);

}  // namespace devsim

// The hop to the model process, for the devices a Python model plays. One
// connection per request, so that no descriptor of the simulator's stays
// open in the program; only requests to such devices pay for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

// What the model process answered: a status (0 or -errno) and the bytes read.
struct ModelAnswer {
  int status = 0;
  std::vector<uint8_t> data;
  // What was said on stderr when no answer came (the status is then EIO).
  std::string unanswered;
};

// kSerialUnplug and kSerialPlug are asked of a serial peer by devsim, never
// by the library: its adapter pulled out, plugged back. kGpioReleased: a
// watched output drives nothing any more (released, or made an input).
enum class ModelRequest : uint32_t {
  kI2cWrite = 1,
  kI2cRead = 2,
  kGpioOutput = 3,
  kSerialLines = 4,
  kSerialSettings = 5,
  kSerialBreak = 6,
  kSerialUnplug = 7,
  kSerialPlug = 8,
  kGpioReleased = 9
};

// The same exchange with any helper process of the run (the model process,
// the replay process): `who` names it in what is said on stderr.
ModelAnswer ask_helper(const char* socket_path, uint32_t request, const std::string& path,
                       uint32_t unit, const uint8_t* payload, uint32_t size,
                       const std::string& who);

// Sends one request to the model process listening at `socket_path`: the
// device (`path`, and the address or line `unit`), and `payload` (the bytes
// of a write, or the count of a read, or the level). A model process that
// cannot be reached or does not answer in time is EIO, said on stderr.
ModelAnswer ask_model(const char* socket_path, ModelRequest request, const std::string& path,
                      uint32_t unit, const uint8_t* payload, uint32_t size);

}  // namespace devsim

// The I2CBus class: one peripheral address on one i2c-dev adapter.
//
//   I2CBus(address, path)  opens the adapter (bound to 0 until the first transfer)
//   read(length), write(data)  one I2C message each
//
// The kernel's reason for a failure is deliberately not shown: the messages
// are fixed texts.
#include <string>
#include <utility>

#include "binding/entry_points.hpp"
#include "i2c/adapter_handle.hpp"

namespace lorv {
namespace {

struct I2CBusState {
  static constexpr const char* kClassName = "I2CBus";
  AdapterHandle adapter;
};

PyResult<I2CBusState> construct(std::uint8_t address, std::string path) {
  auto adapter = AdapterHandle::open(path, address);
  if (!adapter) return fail(value_error("Failed to open I2C bus at " + path));
  return I2CBusState{std::move(*adapter)};
}

// The buffer is made in place in the result, the one object returned.
PyResult<ByteBuffer> read(I2CBusState& bus, std::uint16_t length) {
  PyResult<ByteBuffer> result{std::in_place, length};
  if (!bus.adapter.read_into(*result)) [[unlikely]] {
    result = fail(value_error("Failed to read from I2C bus"));
  }
  return result;
}

PyResult<Done> write(I2CBusState& bus, const ByteBuffer& data) {
  if (!bus.adapter.write_from(data)) {
    return fail(value_error("Failed to write to I2C bus"));
  }
  return Done{};
}

using State = I2CBusState;

using New = Constructor<State, construct,
                        "I2CBus(address=0x01, path=\"/dev/i2c-1\")\n"
                        "\n"
                        "I2C bus definition.",
                        Param<"address", U8>, Param<"path", Text>>;

PyMethodDef kMethods[] = {
    Method<State, read, "read", "Reads data from the I2C bus.", Param<"length", U16>>::definition(),
    Method<State, write, "write", "Writes data to the I2C bus.",
           Param<"data", ByteList>>::definition(),
    kEndOfMethods,
};

const ClassDescription kDescription = describe_class<State, New>(kMethods);

}  // namespace

const ClassDescription& i2c_bus_class() { return kDescription; }

}  // namespace lorv

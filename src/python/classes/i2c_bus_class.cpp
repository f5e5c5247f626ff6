// The I2CBus class: one peripheral address on one i2c-dev adapter.
//
//   I2CBus(address, path)  opens the adapter (bound to 0 until the first call)
//   read(length), write(data)  one I2C message each
//
// The kernel's reason for a failure is deliberately not shown: the messages
// are fixed texts.
#include "classes/i2c_bus_class.hpp"

#include <string>
#include <vector>

#include "binding/entry_points.hpp"
#include "i2c/adapter_handle.hpp"

namespace lorv {
namespace {

struct I2CBusState {
  static constexpr const char* kClassName = "I2CBus";
  std::uint8_t address;
  std::string path;
  AdapterHandle adapter;
};

Result<I2CBusState, PendingException> construct(std::uint8_t address, std::string path) {
  // The peripheral's own address reaches the kernel only with the first
  // transfer; construction proves that the adapter exists and speaks i2c-dev.
  auto adapter = AdapterHandle::open(path, 0);
  if (!adapter) return fail(value_error("Failed to open I2C bus at " + path));
  return I2CBusState{address, std::move(path), std::move(*adapter)};
}

Result<std::vector<std::uint8_t>, PendingException> read(I2CBusState& bus, std::uint16_t length) {
  std::vector<std::uint8_t> buffer(length, 0);
  if (!bus.adapter.read_into(bus.address, buffer)) {
    return fail(value_error("Failed to read from I2C bus"));
  }
  return buffer;
}

Result<Done, PendingException> write(I2CBusState& bus, std::vector<std::uint8_t> data) {
  if (!bus.adapter.write_from(bus.address, data)) {
    return fail(value_error("Failed to write to I2C bus"));
  }
  return Done{};
}

constexpr const char* kNewParameters[] = {"address", "path"};
constexpr const char* kReadParameters[] = {"length"};
constexpr const char* kWriteParameters[] = {"data"};
constexpr CallSignature kNewSignature{"I2CBus", "__new__", kNewParameters};
constexpr CallSignature kReadSignature{"I2CBus", "read", kReadParameters};
constexpr CallSignature kWriteSignature{"I2CBus", "write", kWriteParameters};

using State = I2CBusState;

PyMethodDef kMethods[] = {
    {"read", as_method(method_entry<State, read, kReadSignature, U16>),
     METH_VARARGS | METH_KEYWORDS, "read($self, length)\n--\n\nReads data from the I2C bus."},
    {"write", as_method(method_entry<State, write, kWriteSignature, ByteList>),
     METH_VARARGS | METH_KEYWORDS, "write($self, data)\n--\n\nWrites data to the I2C bus."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassDescription kDescription{
    "builtins.I2CBus",
    "I2CBus",
    "I2CBus(address, path)\n--\n\n"
    "I2CBus(address=0x01, path=\"/dev/i2c-1\")\n"
    "\n"
    "I2C bus definition.",
    sizeof(Instance<State>),
    new_entry<State, construct, kNewSignature, U8, Text>,
    kMethods,
    dealloc_entry<State>,
};

}  // namespace

ClassRegistration i2c_bus_registration() {
  return {"I2CBus", [] { return class_type<I2CBusState>(kDescription); }};
}

}  // namespace lorv

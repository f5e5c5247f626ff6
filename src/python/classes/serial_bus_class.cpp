// The SerialBus class: a tty with its line settings, opened and closed
// explicitly, moving data one byte at a time.
//
//   SerialBus(port_name, baud_rate, byte_size, parity, stop_bits)  -> Closed
//   open()  Closed -> Open      close()  Open -> Closed
//   read(length, timeout), write(data), flush(), input_waiting()   need Open
#include "classes/serial_bus_class.hpp"

#include <optional>
#include <string>

#include "binding/class_builder.hpp"
#include "binding/entry_points.hpp"
#include "serial/serial_error.hpp"
#include "serial/line_settings.hpp"
#include "serial/port_handle.hpp"
#include "serial/port_transfers.hpp"

namespace lorv {
namespace {

struct SerialBusState {
  static constexpr const char* kClassName = "SerialBus";
  std::string port_name;
  LineSettings settings;
  std::optional<PortHandle> port;  // present while Open
};

using Outcome = Result<Done, PendingException>;

PendingException port_not_open() { return value_error("Port not open"); }

Result<ByteSize, PendingException> byte_size_from(std::optional<std::uint8_t> given) {
  switch (given.value_or(8)) {
    case 5: return ByteSize::Five;
    case 6: return ByteSize::Six;
    case 7: return ByteSize::Seven;
    case 8: return ByteSize::Eight;
    default: return fail(value_error("Invalid byte size value: " + std::to_string(*given)));
  }
}

Result<ParityMode, PendingException> parity_from(const std::optional<std::string>& given) {
  if (!given || *given == "None") return ParityMode::None;
  if (*given == "Odd") return ParityMode::Odd;
  if (*given == "Even") return ParityMode::Even;
  return fail(value_error("Invalid parity value: " + *given));
}

Result<StopBitCount, PendingException> stop_bits_from(std::optional<std::uint8_t> given) {
  switch (given.value_or(1)) {
    case 1: return StopBitCount::One;
    case 2: return StopBitCount::Two;
    default: return fail(value_error("Invalid stop bits value: " + std::to_string(*given)));
  }
}

Result<SerialBusState, PendingException> construct(std::string port_name, std::uint32_t baud_rate,
                                                   std::optional<std::uint8_t> byte_size,
                                                   std::optional<std::string> parity,
                                                   std::optional<std::uint8_t> stop_bits) {
  auto size = byte_size_from(byte_size);
  if (!size) return fail(std::move(size.error()));
  auto parity_mode = parity_from(parity);
  if (!parity_mode) return fail(std::move(parity_mode.error()));
  auto stops = stop_bits_from(stop_bits);
  if (!stops) return fail(std::move(stops.error()));
  return SerialBusState{std::move(port_name), LineSettings{baud_rate, *size, *parity_mode, *stops},
                        std::nullopt};
}

Outcome open(SerialBusState& bus) {
  if (bus.port) return Done{};  // already open: the device is left as it is
  auto port = PortHandle::open(bus.port_name, bus.settings);
  if (!port) return fail(value_error("Failed to open serial port: " + port.error().record()));
  bus.port.emplace(std::move(*port));
  return Done{};
}

Outcome close(SerialBusState& bus) {
  bus.port.reset();  // gives up exclusive mode, then closes
  return Done{};
}

Result<std::vector<std::uint8_t>, PendingException> read(SerialBusState& bus, std::uint16_t length,
                                                         float timeout) {
  // An unusable timeout is a fault of the caller's program that no device
  // state explains; it is refused before the port is even looked at.
  auto duration = duration_from_secs_f32(timeout);
  if (!duration) panic(std::string(duration.error()));
  if (!bus.port) return fail(port_not_open());
  auto bytes = read_bytes(*bus.port, length, *duration);
  if (!bytes) return fail(value_error("Failed to read data: " + serial_kind_record(bytes.error())));
  return std::move(*bytes);
}

Outcome write(SerialBusState& bus, std::vector<std::uint8_t> data) {
  if (!bus.port) return fail(port_not_open());
  auto written = write_bytes(*bus.port, data);
  if (!written)
    return fail(value_error("Failed to write data: " + serial_kind_record(written.error())));
  return Done{};
}

Outcome flush(SerialBusState& bus) {
  if (!bus.port) return fail(port_not_open());
  auto drained = drain_output(*bus.port);
  if (!drained)
    return fail(value_error("Failed to flush data: " + serial_kind_record(drained.error())));
  return Done{};
}

Result<std::uint32_t, PendingException> input_waiting(SerialBusState& bus) {
  if (!bus.port) return fail(port_not_open());
  auto count = bytes_waiting(*bus.port);
  if (!count)
    return fail(value_error("Failed to get bytes in input buffer: " + count.error().record()));
  return *count;
}

constexpr const char* kNewParameters[] = {"port_name", "baud_rate", "byte_size", "parity",
                                          "stop_bits"};
constexpr const char* kReadParameters[] = {"length", "timeout"};
constexpr const char* kWriteParameters[] = {"data"};
constexpr CallSignature kNewSignature{"SerialBus", "__new__", kNewParameters};
constexpr CallSignature kReadSignature{"SerialBus", "read", kReadParameters};
constexpr CallSignature kWriteSignature{"SerialBus", "write", kWriteParameters};

using State = SerialBusState;

PyMethodDef kMethods[] = {
    {"open", as_method(noargs_entry<State, open>), METH_NOARGS,
     "open($self)\n--\n\nOpens the serial bus."},
    {"close", as_method(noargs_entry<State, close>), METH_NOARGS,
     "close($self)\n--\n\nCloses the serial bus."},
    {"read", as_method(method_entry<State, read, kReadSignature, U16, F32>),
     METH_VARARGS | METH_KEYWORDS,
     "read($self, length, timeout)\n--\n\nReads data from the serial bus."},
    {"write", as_method(method_entry<State, write, kWriteSignature, ByteList>),
     METH_VARARGS | METH_KEYWORDS, "write($self, data)\n--\n\nWrites data to the serial bus."},
    {"flush", as_method(noargs_entry<State, flush>), METH_NOARGS,
     "flush($self)\n--\n\nFlushes the serial bus."},
    {"input_waiting", as_method(noargs_entry<State, input_waiting>), METH_NOARGS,
     "input_waiting($self)\n--\n\nReturns the number of bytes waiting in the input buffer."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassDescription kDescription{
    "builtins.SerialBus",
    "SerialBus",
    "SerialBus(port_name, baud_rate, byte_size, parity, stop_bits)\n--\n\n"
    "SerialBus(port_name=\"/dev/ttyUSB0\", baud_rate=9600, byte_size=8, parity=\"None\", "
    "stop_bits=1)\n"
    "\n"
    "Serial bus definition.",
    sizeof(Instance<State>),
    new_entry<State, construct, kNewSignature, Text, U32, OrNone<U8>, OrNone<Text>, OrNone<U8>>,
    kMethods,
    dealloc_entry<State>,
};

}  // namespace

ClassRegistration serial_bus_registration() {
  return {"SerialBus", [] { return class_type<SerialBusState>(kDescription); }};
}

}  // namespace lorv

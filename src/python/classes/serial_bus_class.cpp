// The SerialBus class: a tty with its line settings, opened and closed
// explicitly, moving data one byte at a time.
//
//   SerialBus(port_name, baud_rate, byte_size, parity, stop_bits)  -> Closed
//   open()  Closed -> Open      close()  Open -> Closed
//   read(length, timeout), write(data), flush(), input_waiting()   need Open
#include <optional>
#include <string>

#include "binding/entry_points.hpp"
#include "serial/line_settings.hpp"
#include "serial/port_handle.hpp"
#include "serial/port_transfers.hpp"
#include "serial/serial_error.hpp"

namespace lorv {
namespace {

// The name and settings stay here for the object's whole life, so the port can be closed and
// opened again with the same ones. Whether `port` holds a value is the only record of being open.
struct SerialBusState {
  static constexpr const char* kClassName = "SerialBus";
  std::string port_name;
  LineSettings settings;
  std::optional<PortHandle> port;  // present while Open
};

// Shared by the operations that need an open port. Cold and never inlined, so building the message
// stays out of their usual path.
[[gnu::cold, gnu::noinline]] PendingException port_not_open() { return value_error("Port not open"); }

// None counts as 8, so the default branch is reached only with a given value and `*given` is
// present there: 9 yields "Invalid byte size value: 9".
PyResult<ByteSize> byte_size_from(std::optional<std::uint8_t> given) {
  switch (given.value_or(8)) {
    case 5: return ByteSize::Five;
    case 6: return ByteSize::Six;
    case 7: return ByteSize::Seven;
    case 8: return ByteSize::Eight;
    default: return fail(value_error("Invalid byte size value: " + std::to_string(*given)));
  }
}

// None and the word "None" both mean no parity. The match is exact, so "odd" is refused.
PyResult<ParityMode> parity_from(const std::optional<std::string>& given) {
  if (!given || *given == "None") return ParityMode::None;
  if (*given == "Odd") return ParityMode::Odd;
  if (*given == "Even") return ParityMode::Even;
  return fail(value_error("Invalid parity value: " + *given));
}

// None counts as 1, a valid case, so here too `*given` holds a value whenever the default branch
// reads it.
PyResult<StopBitCount> stop_bits_from(std::optional<std::uint8_t> given) {
  switch (given.value_or(1)) {
    case 1: return StopBitCount::One;
    case 2: return StopBitCount::Two;
    default: return fail(value_error("Invalid stop bits value: " + std::to_string(*given)));
  }
}

// Arguments are checked in the order size, parity, stop bits, and the first bad one decides the
// error. No device is touched: a wrong port name shows up only in `open`.
PyResult<SerialBusState> construct(std::string port_name, std::uint32_t baud_rate,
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

// A failed open leaves `port` empty, so the object stays closed and the call can be repeated.
PyResult<Done> open(SerialBusState& bus) {
  if (bus.port) return Done{};  // already open: the device is left as it is
  auto port = PortHandle::open(bus.port_name, bus.settings);
  if (!port) return fail(value_error("Failed to open serial port: " + port.error().record()));
  bus.port.emplace(std::move(*port));
  return Done{};
}

// Resetting an empty optional does nothing, so closing a port that is already closed succeeds as
// well.
PyResult<Done> close(SerialBusState& bus) {
  bus.port.reset();  // gives up exclusive mode, then closes
  return Done{};
}

PyResult<std::vector<std::uint8_t>> read(SerialBusState& bus, std::uint16_t length, float timeout) {
  // An unusable timeout is a fault of the caller's program that no device
  // state explains; it is refused before the port is even looked at.
  auto duration = duration_from_secs_f32(timeout);
  // This surfaces in Python as PanicError, not ValueError, and does so on a closed port too.
  if (!duration) panic(std::string(duration.error()));
  if (!bus.port) return fail(port_not_open());
  auto bytes = read_bytes(*bus.port, length, *duration);
  if (!bytes) return fail(value_error("Failed to read data: " + serial_kind_record(bytes.error())));
  // `bytes` has a different error type from the return value, so the vector is moved out
  // explicitly to avoid a copy.
  return std::move(*bytes);
}

// Kept out of line for the same reason as `port_not_open`, since `write` marks its failures as
// unlikely.
[[gnu::cold, gnu::noinline]] PendingException write_failed(IoKind kind) {
  return value_error("Failed to write data: " + serial_kind_record(kind));
}

PyResult<Done> write(SerialBusState& bus, const ByteBuffer& data) {
  if (!bus.port) [[unlikely]] return fail(port_not_open());
  auto written = write_bytes(*bus.port, data);
  if (!written) [[unlikely]] return fail(write_failed(written.error()));
  return Done{};
}

// Draining acts on output already written; a closed port is an error here, unlike in `close`.
PyResult<Done> flush(SerialBusState& bus) {
  if (!bus.port) return fail(port_not_open());
  auto drained = drain_output(*bus.port);
  if (!drained)
    return fail(value_error("Failed to flush data: " + serial_kind_record(drained.error())));
  return Done{};
}

PyResult<std::uint32_t> input_waiting(SerialBusState& bus) {
  if (!bus.port) return fail(port_not_open());
  auto count = bytes_waiting(*bus.port);
  // This error supplies its own record, as in `open`, whereas read, write and flush failures carry
  // only a kind that `serial_kind_record` turns into text.
  if (!count)
    return fail(value_error("Failed to get bytes in input buffer: " + count.error().record()));
  return *count;
}

using State = SerialBusState;

using New =
    Constructor<State, construct,
                "SerialBus(port_name=\"/dev/ttyUSB0\", baud_rate=9600, byte_size=8, "
                "parity=\"None\", stop_bits=1)\n"
                "\n"
                "Serial bus definition.",
                Param<"port_name", Text>, Param<"baud_rate", U32>, Param<"byte_size", OrNone<U8>>,
                Param<"parity", OrNone<Text>>, Param<"stop_bits", OrNone<U8>>>;

// CPython walks this table up to the end marker, so new methods go before `kEndOfMethods`. It also
// keeps pointers into the table, which therefore needs static storage.
PyMethodDef kMethods[] = {
    Method<State, open, "open", "Opens the serial bus.">::definition(),
    Method<State, close, "close", "Closes the serial bus.">::definition(),
    Method<State, read, "read", "Reads data from the serial bus.", Param<"length", U16>,
           Param<"timeout", F32>>::definition(),
    Method<State, write, "write", "Writes data to the serial bus.",
           Param<"data", ByteList>>::definition(),
    Method<State, flush, "flush", "Flushes the serial bus.">::definition(),
    Method<State, input_waiting, "input_waiting",
           "Returns the number of bytes waiting in the input buffer.">::definition(),
    kEndOfMethods,
};

const ClassDescription kDescription = describe_class<State, New>(kMethods);

}  // namespace

const ClassDescription& serial_bus_class() { return kDescription; }

}  // namespace lorv

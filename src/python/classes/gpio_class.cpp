// The GPIO class: one line of a GPIO chip, requested as an output for the
// instance's whole life.
//
//   GPIO(path, pin, direction, state)  requests the line, driven low
//   set_state("high" | "low")          drives it (whatever the direction)
//   get_state() -> "high" | "low"      reads it back (direction "in" only)
//
// `direction` and `state` are checked but do not change the request: the
// line is always an output at value 0 from construction on.
#include "classes/gpio_class.hpp"

#include <string>

#include "binding/entry_points.hpp"
#include "gpio/gpio_pin.hpp"

namespace lorv {
namespace {

enum class Direction { In, Out };

struct GpioState {
  static constexpr const char* kClassName = "GPIO";
  GpioPin pin;
  Direction direction;
};

Result<Direction, PendingException> direction_from(const std::string& text) {
  if (text == "in") return Direction::In;
  if (text == "out") return Direction::Out;
  return fail(value_error("Invalid direction value: " + text));
}

// true for "high", false for "low".
Result<bool, PendingException> level_from(const std::string& text) {
  if (text == "high") return true;
  if (text == "low") return false;
  return fail(value_error("Invalid state value: " + text));
}

Result<GpioState, PendingException> construct(std::string path, std::uint8_t pin,
                                              std::string direction, std::string state) {
  auto dir = direction_from(direction);
  if (!dir) return fail(std::move(dir.error()));
  // The initial state is validated and has no other effect.
  if (auto level = level_from(state); !level) return fail(std::move(level.error()));
  auto driver = request_output_pin(path, pin);
  if (!driver) return fail(value_error(driver.error().text()));
  return GpioState{std::move(*driver), *dir};
}

Result<Done, PendingException> set_state(GpioState& gpio, std::string state) {
  auto high = level_from(state);
  if (!high) return fail(std::move(high.error()));
  auto written = *high ? gpio.pin.drive_high() : gpio.pin.drive_low();
  if (!written) return fail(value_error(written.error().text()));
  return Done{};
}

Result<std::string_view, PendingException> get_state(GpioState& gpio) {
  if (gpio.direction == Direction::Out) {
    return fail(value_error("Cannot get the state of a GPIO with direction out"));
  }
  auto high = gpio.pin.is_high();
  if (!high) return fail(value_error(high.error().text()));
  return *high ? std::string_view("high") : std::string_view("low");
}

constexpr const char* kNewParameters[] = {"path", "pin", "direction", "state"};
constexpr const char* kSetStateParameters[] = {"state"};
constexpr CallSignature kNewSignature{"GPIO", "__new__", kNewParameters};
constexpr CallSignature kSetStateSignature{"GPIO", "set_state", kSetStateParameters};

using State = GpioState;

PyMethodDef kMethods[] = {
    {"set_state", as_method(method_entry<State, set_state, kSetStateSignature, Text>),
     METH_VARARGS | METH_KEYWORDS, "set_state($self, state)\n--\n\nSets the GPIO state."},
    {"get_state", as_method(noargs_entry<State, get_state>), METH_NOARGS,
     "get_state($self)\n--\n\nGets the GPIO state."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassDescription kDescription{
    "builtins.GPIO",
    "GPIO",
    "GPIO(path, pin, direction, state)\n--\n\n"
    "GPIO(path=\"/dev/gpiochip0\", pin=22, direction=\"in\", state=\"low\")\n"
    "\n"
    "GPIO definition.",
    sizeof(Instance<State>),
    new_entry<State, construct, kNewSignature, Text, U8, Text, Text>,
    kMethods,
    dealloc_entry<State>,
};

}  // namespace

ClassRegistration gpio_registration() {
  return {"GPIO", [] { return class_type<GpioState>(kDescription); }};
}

}  // namespace lorv

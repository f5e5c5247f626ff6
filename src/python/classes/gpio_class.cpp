// The GPIO class: one line of a GPIO chip, requested as an output for the
// instance's whole life.
//
//   GPIO(path, pin, direction, state)  requests the line, driven low
//   set_state("high" | "low")          drives it (whatever the direction)
//   get_state() -> "high" | "low"      reads it back (direction "in" only)
//
// `direction` and `state` are checked but do not change the request: the
// line is always an output at value 0 from construction on.
#include <array>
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

PyResult<Direction> direction_from(const std::string& text) {
  if (text == "in") return Direction::In;
  if (text == "out") return Direction::Out;
  return fail(value_error("Invalid direction value: " + text));
}

// true for "high", false for "low".
PyResult<bool> level_from(const std::string& text) {
  if (text == "high") return true;
  if (text == "low") return false;
  return fail(value_error("Invalid state value: " + text));
}

PyResult<GpioState> construct(std::string path, std::uint8_t pin, std::string direction,
                              std::string state) {
  auto dir = direction_from(direction);
  if (!dir) return fail(std::move(dir.error()));
  // The initial state is validated and has no other effect.
  if (auto level = level_from(state); !level) return fail(std::move(level.error()));
  auto driver = GpioPin::request_output(path, pin);
  if (!driver) return fail(value_error(driver.error().text()));
  return GpioState{std::move(*driver), *dir};
}

// The state argument of set_state, as `level_from` reads it: the two words
// are recognised without copying the str; any other str is copied for the
// refusal, with Text's own errors.
struct LevelWord {
  using type = bool;
  static constexpr std::array<const char*, 2> kWords{"high", "low"};
  static PyResult<bool> convert(PyObject* object) {
    // An exact str, the usual argument, is compared inline with the two
    // words; anything else goes through word_index.
    if (Py_TYPE(object) == &PyUnicode_Type) [[likely]] {
      if (PyUnicode_CompareWithASCIIString(object, kWords[0]) == 0) return true;
      if (PyUnicode_CompareWithASCIIString(object, kWords[1]) == 0) return false;
    } else if (auto index = word_index(object, kWords)) {
      return *index == 0;
    }
    auto text = Text::convert(object);
    if (!text) return fail(std::move(text.error()));
    return level_from(*text);
  }
};

PyResult<Done> set_state(GpioState& gpio, bool high) {
  auto written = gpio.pin.drive(high);
  if (!written) return fail(value_error(written.error().text()));
  return Done{};
}

PyResult<std::string_view> get_state(GpioState& gpio) {
  if (gpio.direction == Direction::Out) {
    return fail(value_error("Cannot get the state of a GPIO with direction out"));
  }
  auto high = gpio.pin.is_high();
  if (!high) return fail(value_error(high.error().text()));
  return *high ? std::string_view("high") : std::string_view("low");
}

using State = GpioState;

using New = Constructor<State, construct,
                        "GPIO(path=\"/dev/gpiochip0\", pin=22, direction=\"in\", state=\"low\")\n"
                        "\n"
                        "GPIO definition.",
                        Param<"path", Text>, Param<"pin", U8>, Param<"direction", Text>,
                        Param<"state", Text>>;

PyMethodDef kMethods[] = {
    Method<State, set_state, "set_state", "Sets the GPIO state.",
           Param<"state", LevelWord>>::definition(),
    Method<State, get_state, "get_state", "Gets the GPIO state.">::definition(),
    kEndOfMethods,
};

const ClassDescription kDescription = describe_class<State, New>(kMethods);

}  // namespace

const ClassDescription& gpio_class() { return kDescription; }

}  // namespace lorv

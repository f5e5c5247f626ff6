/*
 * Builds the user-facing message of a GpioError: text() visits the stored variant, and the TextOf
 * overload for the alternative it holds formats the string.
 */
#include "gpio/gpio_error.hpp"

#include "errtext/errno_catalogue.hpp"

namespace lorv {

std::string_view gpio_op_name(GpioOp op) {
  switch (op) {
    case GpioOp::GetChipInfo: return "get chip info";
    case GpioOp::GetLineInfo: return "get line info";
    case GpioOp::GetLineHandle: return "get line handle";
    case GpioOp::GetLineValue: return "get line value";
    case GpioOp::SetLineValue: return "set line value";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new GpioOp lacks a case.
  return "get chip info";
}

namespace {

// std::visit needs an overload for each alternative of Kind, so a new one without its text does
// not compile.
struct TextOf {
  std::string operator()(const GpioError::OpenFailed& e) const { return e.error.text(); }
  std::string operator()(const GpioError::IoctlFailed& e) const {
    std::string text = "Ioctl to ";
    text.append(gpio_op_name(e.op)).append(" failed: ").append(errno_text(e.errno_value));
    return text;
  }
  std::string operator()(const GpioError::OffsetOutOfRange& e) const {
    return "Offset " + std::to_string(e.offset) + " is out of range";
  }
};

}  // namespace

std::string GpioError::text() const { return std::visit(TextOf{}, kind_); }

}  // namespace lorv

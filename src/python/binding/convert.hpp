// Conversions between Python objects and the native values that the class
// code works with. Each converter is a small type so that one description of
// a callable can list its parameters' conversions in order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binding/pending_exception.hpp"
#include "support/result.hpp"

namespace lorv {

template <class T>
using Converted = Result<T, PendingException>;

// "'<qualname of obj's type>' object cannot be converted to '<target>'"
PendingException type_mismatch(PyObject* object, const char* target);

Converted<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t limit);
Converted<float> to_f32(PyObject* object);
Converted<std::string> to_text(PyObject* object);
Converted<std::vector<std::uint8_t>> to_byte_list(PyObject* object);

template <std::uint64_t Limit, class T>
struct UnsignedConverter {
  using type = T;
  static Converted<T> convert(PyObject* object) {
    auto value = to_unsigned(object, Limit);
    if (!value) return fail(std::move(value.error()));
    return static_cast<T>(*value);
  }
};

using U8 = UnsignedConverter<0x100, std::uint8_t>;
using U16 = UnsignedConverter<0x10000, std::uint16_t>;
using U32 = UnsignedConverter<0x100000000, std::uint32_t>;

struct F32 {
  using type = float;
  static Converted<float> convert(PyObject* object) { return to_f32(object); }
};

struct Text {
  using type = std::string;
  static Converted<std::string> convert(PyObject* object) { return to_text(object); }
};

struct ByteList {
  using type = std::vector<std::uint8_t>;
  static Converted<type> convert(PyObject* object) { return to_byte_list(object); }
};

// None means "not given": the class code receives an empty optional.
template <class Inner>
struct OrNone {
  using type = std::optional<typename Inner::type>;
  static Converted<type> convert(PyObject* object) {
    if (object == Py_None) return type{};
    auto value = Inner::convert(object);
    if (!value) return fail(std::move(value.error()));
    return type{std::move(*value)};
  }
};

// Results going back to Python. Each returns a new reference.
StrongRef to_python(Done);
StrongRef to_python(std::uint32_t count);
StrongRef to_python(std::span<const std::uint8_t> bytes);
StrongRef to_python(const std::vector<std::uint8_t>& bytes);
StrongRef to_python(std::string_view text);

}  // namespace lorv

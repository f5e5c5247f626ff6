// Conversions between Python objects and the native values that the class
// code works with. Each converter is a small type, so that a parameter
// list can name its parameters' conversions in order (call_signature.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/byte_buffer.hpp"
#include "binding/panic.hpp"
#include "binding/pending_exception.hpp"

namespace lorv {

// "'<qualname of obj's type>' object cannot be converted to '<target>'"
PendingException type_mismatch(PyObject* object, const char* target);

// An int (or an object with __index__) from 0 to limit - 1.
PyResult<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t limit);

template <std::uint64_t Limit, class T>
struct UnsignedConverter {
  using type = T;
  static PyResult<T> convert(PyObject* object) {
    // A plain int in range, the usual argument, is read inline; anything
    // else, and every refusal, as to_unsigned reads it.
    if (Py_TYPE(object) == &PyLong_Type) [[likely]] {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
      if (overflow == 0 && value >= 0 && static_cast<std::uint64_t>(value) < Limit) [[likely]] {
        return static_cast<T>(value);
      }
    }
    auto value = to_unsigned(object, Limit);
    if (!value) return fail(std::move(value.error()));
    return static_cast<T>(*value);
  }
};

using U8 = UnsignedConverter<0x100, std::uint8_t>;
using U16 = UnsignedConverter<0x10000, std::uint16_t>;
using U32 = UnsignedConverter<0x100000000, std::uint32_t>;

// A real number, rounded to single precision.
struct F32 {
  using type = float;
  static PyResult<float> convert(PyObject* object);
};

// A str, as UTF-8.
struct Text {
  using type = std::string;
  static PyResult<std::string> convert(PyObject* object);
};

// The position in `words` (ASCII) of the word that the str `object` equals,
// found without copying or encoding it; empty for any other object.
std::optional<int> word_index(PyObject* object, std::span<const char* const> words);

// The bytes of an exact list (is_list) or tuple of ints 0 to 255.
PyResult<ByteBuffer> bytes_of_list_or_tuple(PyObject* object, bool is_list);
// The bytes of any other sequence of ints 0 to 255 that is not a str.
PyResult<ByteBuffer> bytes_of_sequence(PyObject* object);

namespace detail {

// The usual argument of a write, read where it is converted: an exact list
// (IsList) or tuple of at most ByteBuffer::kInline items, all plain ints in
// range, goes straight into the buffer's inline bytes. Nothing here runs
// Python code; at the first item that is anything else it gives up, and
// the caller starts again on the general path, which reads those same
// items to the same bytes and gives every refusal its text.
template <bool IsList>
[[gnu::always_inline]] inline bool read_small_ints(PyObject* object, ByteBuffer& bytes) {
  const Py_ssize_t size = IsList ? PyList_Size(object) : PyTuple_Size(object);
  if (size > static_cast<Py_ssize_t>(ByteBuffer::kInline)) return false;
  std::uint8_t* out = bytes.inline_bytes();
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = IsList ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
    if (item == nullptr || Py_TYPE(item) != &PyLong_Type) [[unlikely]] return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || value < 0 || value >= 0x100) [[unlikely]] return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  bytes.keep_inline(static_cast<size_t>(size));
  return true;
}

}  // namespace detail

// Any sequence of ints 0 to 255 that is not a str. Subclasses of list and
// tuple may iterate otherwise and take the general path.
struct ByteList {
  using type = ByteBuffer;
  // Inline in the entry: the exact list, bytes and tuple are read there, and
  // only the general paths are calls.
  [[gnu::always_inline]] static PyResult<type> convert(PyObject* object) {
    // One result, returned from every path, is made in place in the caller.
    PyResult<type> result{std::in_place};
    if (PyList_CheckExact(object)) [[likely]] {
      if (!detail::read_small_ints<true>(object, *result)) [[unlikely]] {
        result = bytes_of_list_or_tuple(object, true);
      }
    } else if (PyBytes_CheckExact(object)) {
      // The serial write's usual argument, borrowed, not copied: an exact
      // bytes cannot change, and the call holds it (a positional argument
      // in the caller's tuple, a keyword one by a reference of its own)
      // until the buffer has been used and ended.
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(object, &data, &size) != 0) [[unlikely]] python_api_failed();
      result->borrow(reinterpret_cast<const std::uint8_t*>(data), static_cast<size_t>(size));
    } else if (PyTuple_CheckExact(object)) {
      if (!detail::read_small_ints<false>(object, *result)) {
        result = bytes_of_list_or_tuple(object, false);
      }
    } else {
      result = bytes_of_sequence(object);
    }
    return result;
  }
};

// None means "not given": the class code receives an empty optional.
template <class Inner>
struct OrNone {
  using type = std::optional<typename Inner::type>;
  static PyResult<type> convert(PyObject* object) {
    if (object == Py_None) return type{};
    auto value = Inner::convert(object);
    if (!value) return fail(std::move(value.error()));
    return type{std::move(*value)};
  }
};

// Results going back to Python. Each returns a new reference. The small
// ones are made inline: each is one interpreter call on every method call
// that returns it.
inline StrongRef to_python(Done) { return StrongRef::borrow(Py_None); }

inline StrongRef to_python(std::uint32_t count) {
  PyObject* value = PyLong_FromUnsignedLongLong(count);
  if (value == nullptr) [[unlikely]] python_api_failed();
  return StrongRef::steal(value);
}

inline StrongRef to_python(std::string_view text) {
  PyObject* value = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (value == nullptr) [[unlikely]] python_api_failed();
  return StrongRef::steal(value);
}

StrongRef to_python(std::span<const std::uint8_t> bytes);
StrongRef to_python(const std::vector<std::uint8_t>& bytes);
StrongRef to_python(const ByteBuffer& bytes);

}  // namespace lorv

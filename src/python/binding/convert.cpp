#include "binding/convert.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "binding/panic.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {
namespace {

constexpr const char* kStrIsNotByteList = "a str cannot be extracted into a byte list";

// More than any message or write of this module needs at once.
constexpr size_t kMostBytesReserved = size_t{1} << 20;

std::optional<std::string> utf8_of(PyObject* text) {
  StrongRef bytes = StrongRef::steal(PyUnicode_AsUTF8String(text));
  if (!bytes) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

// The int read as a signed 64-bit value whatever the width of the
// platform's long, so that a 32-bit board accepts and refuses the same
// values as a 64-bit one. Beyond 64 bits it fails with the OverflowError
// that a 64-bit long gives.
std::optional<std::int64_t> read_int64(PyObject* integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow != 0) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C long");
    return std::nullopt;
  }
  if (value == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

PendingException type_mismatch(PyObject* object, const char* target) {
  std::string name = "<failed to extract type name>";
  // A metaclass may answer with Python code.
  StrongRef qualname = StrongRef::steal(run_python(
      PyObject_GetAttrString, reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (qualname && PyUnicode_Check(qualname.get())) {
    if (auto text = utf8_of(qualname.get())) name = std::move(*text);
  }
  PyErr_Clear();
  std::string message = "'";
  message += name;
  message += "' object cannot be converted to '";
  message += target;
  message += '\'';
  return type_error(std::move(message));
}

PyResult<std::uint64_t> to_unsigned(PyObject* object, std::uint64_t limit) {
  std::optional<std::int64_t> value;
  if (PyLong_Check(object)) {
    value = read_int64(object);
  } else {
    StrongRef index = StrongRef::steal(run_python(PyNumber_Index, object));
    if (!index) return fail(PendingException::fetch_or_system_error());
    value = read_int64(index.get());
  }
  if (!value) return fail(PendingException::fetch_or_system_error());
  if (*value < 0 || static_cast<std::uint64_t>(*value) >= limit) {
    return fail(overflow_error("out of range integral type conversion attempted"));
  }
  return static_cast<std::uint64_t>(*value);
}

PyResult<float> F32::convert(PyObject* object) {
  const double value = run_python(PyFloat_AsDouble, object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return fail(PendingException::fetch_or_system_error());
  }
  // Round to nearest like the hardware does; a finite double past the last
  // single-precision value plus half its spacing becomes an infinity. Done
  // by hand because an out-of-range float conversion is undefined in C++.
  constexpr double kOverflow = 0x1.ffffffp127;
  if (std::isfinite(value) && std::fabs(value) >= kOverflow) {
    return value > 0 ? HUGE_VALF : -HUGE_VALF;
  }
  return static_cast<float>(value);
}

PyResult<std::string> Text::convert(PyObject* object) {
  if (!PyUnicode_Check(object)) return fail(type_mismatch(object, "PyString"));
  auto text = utf8_of(object);
  if (!text) return fail(PendingException::fetch_or_system_error());
  return std::move(*text);
}

std::optional<int> word_index(PyObject* object, std::span<const char* const> words) {
  // The exact str first: PyUnicode_Check is a call into the interpreter on
  // the limited API.
  if (Py_TYPE(object) != &PyUnicode_Type && !PyUnicode_Check(object)) return std::nullopt;
  // Compares code points with the word's bytes, the length included (an
  // embedded NUL does not end the str), and never runs Python code.
  for (size_t i = 0; i < words.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(object, words[i]) == 0) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The buffer is made in place in the result, which is returned as it is:
// the one object returned.
PyResult<ByteBuffer> bytes_of_list_or_tuple(PyObject* object, bool is_list) {
  // An exact list or tuple is read by index, as its own iterator reads it,
  // without making the iterator. A plain int in range, the usual item, is
  // read without running Python code, so nothing can change the list
  // meanwhile; after any other item, whose __index__ may change the list,
  // the length is looked at again before the next item (the iterator's own
  // rule), and the item is held while its __index__ runs, which may drop it
  // from the list.
  PyResult<ByteBuffer> result{std::in_place};
  ByteBuffer& bytes = *result;
  auto length = [&] { return is_list ? PyList_Size(object) : PyTuple_Size(object); };
  Py_ssize_t size = length();
  bytes.reserve(std::min(static_cast<size_t>(size), kMostBytesReserved));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i);
    if (item == nullptr) [[unlikely]] python_api_failed();
    if (Py_TYPE(item) == &PyLong_Type) [[likely]] {
      int overflow = 0;
      const long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
      if (overflow == 0 && value >= 0 && value < 0x100) [[likely]] {
        bytes.push_back(static_cast<std::uint8_t>(value));
        continue;
      }
    }
    StrongRef held;  // an int converts without running Python code
    if (!PyLong_Check(item)) held = StrongRef::borrow(item);
    auto value = to_unsigned(item, 0x100);
    if (!value) {
      result = fail(std::move(value.error()));
      return result;
    }
    bytes.push_back(static_cast<std::uint8_t>(*value));
    size = length();
  }
  return result;
}

PyResult<ByteBuffer> bytes_of_sequence(PyObject* object) {
  ByteBuffer bytes;
  // An exact bytearray holds its items as bytes already: no Python code can
  // run while it is read, so it is copied in one step (an exact bytes is
  // copied so by ByteList itself). It is not a str and is a sequence: it is
  // looked at before those checks.
  if (PyByteArray_CheckExact(object)) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object));
    bytes.assign(first, first + PyByteArray_Size(object));
    return bytes;
  }
  if (PyUnicode_Check(object)) return fail(type_error(kStrIsNotByteList));
  if (PySequence_Check(object) == 0) return fail(type_mismatch(object, "Sequence"));

  // The length is only a hint: range(2**40) reports its length truthfully
  // and fails at its item 256, and a __len__ may claim anything. Reserving
  // that much would turn either into a MemoryError before the first item is
  // looked at, so the reservation is capped and the buffer grows beyond it.
  const Py_ssize_t hint = run_python(PySequence_Size, object);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    bytes.reserve(std::min(static_cast<size_t>(hint), kMostBytesReserved));
  }
  StrongRef iterator = StrongRef::steal(run_python(PyObject_GetIter, object));
  if (!iterator) return fail(PendingException::fetch_or_system_error());
  while (StrongRef item = StrongRef::steal(run_python(PyIter_Next, iterator.get()))) {
    auto value = to_unsigned(item.get(), 0x100);
    if (!value) return fail(std::move(value.error()));
    bytes.push_back(static_cast<std::uint8_t>(*value));
  }
  if (PyErr_Occurred() != nullptr) return fail(PendingException::fetch_or_system_error());
  return bytes;
}

StrongRef to_python(std::span<const std::uint8_t> bytes) {
  // A new list may start a collection, and with it finalizers in Python.
  StrongRef list = StrongRef::steal(run_python(PyList_New, static_cast<Py_ssize_t>(bytes.size())));
  if (!list) python_api_failed();
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Small ints are cached by the interpreter: this allocates nothing.
    PyObject* item = PyLong_FromLong(bytes[i]);
    if (item == nullptr) python_api_failed();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

StrongRef to_python(const std::vector<std::uint8_t>& bytes) {
  return to_python(std::span<const std::uint8_t>(bytes));
}

StrongRef to_python(const ByteBuffer& bytes) {
  return to_python(std::span<const std::uint8_t>(bytes));
}

}  // namespace lorv

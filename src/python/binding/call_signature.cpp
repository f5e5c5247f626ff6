/*
 * Binds a call's positional tuple and keyword dict to a fixed row of parameter slots, and words
 * the errors for calls that do not fit. bind_arguments fills slots from the left by position, then
 * by keyword name, and finally looks for gaps. A null slot means "not given yet" to both the
 * duplicate and the missing check, so the slots must be null on entry. The first mismatch ends the
 * binding and leaves the slots filled so far as they are.
 */
#include "binding/call_signature.hpp"

#include <vector>

#include "binding/panic.hpp"
#include "binding/thread_exit.hpp"

namespace lorv {

std::string CallSignature::full_name() const {
  std::string name = class_name;
  name += '.';
  name += function_name;
  name += "()";
  return name;
}

std::string parameter_list_text(std::span<const char* const> names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // Two names: i = 1 adds only " and ". Three names: i = 1 adds ", " and i = 2 adds ", and ".
      if (names.size() > 2) text += ',';
      text += ' ';
      if (i + 1 == names.size()) text += "and ";
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

namespace {

PendingException too_many_positional(const CallSignature& sig, Py_ssize_t given) {
  std::string message = sig.full_name();
  message += " takes ";
  message += std::to_string(sig.parameters.size());
  message += " positional arguments but ";
  message += std::to_string(given);
  message += given == 1 ? " was given" : " were given";
  return type_error(std::move(message));
}

PendingException unexpected_keyword(const CallSignature& sig, PyObject* key) {
  // %S is str() of the key, which a str subclass may answer in Python.
  StrongRef message = StrongRef::steal(run_python(PyUnicode_FromFormat,
                                                  "%s got an unexpected keyword argument '%S'",
                                                  sig.full_name().c_str(), key));
  // If that str() raises, its exception is reported in place of the unexpected keyword.
  if (!message) return PendingException::fetch_or_system_error();
  return PendingException::described(PyExc_TypeError, std::move(message));
}

PendingException missing_arguments(const CallSignature& sig, std::span<PyObject* const> slots) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < slots.size(); ++i) {
    // Slots and parameters share their index. With a, b, c declared and only b given, the text
    // ends in "missing 2 required positional arguments: 'a' and 'c'".
    if (slots[i] == nullptr) missing.push_back(sig.parameters[i]);
  }
  std::string message = sig.full_name();
  message += " missing ";
  message += std::to_string(missing.size());
  message += " required positional ";
  message += missing.size() == 1 ? "argument" : "arguments";
  message += ": ";
  message += parameter_list_text(missing);
  return type_error(std::move(message));
}

// Index of the parameter that `key` names exactly, or -1. The names are
// ASCII, so comparing code points is comparing the bytes of the UTF-8 form;
// a key that is not a str names nothing.
Py_ssize_t parameter_index(const CallSignature& sig, PyObject* key) {
  if (!PyUnicode_Check(key)) return -1;
  for (size_t i = 0; i < sig.parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.parameters[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

}  // namespace

PyResult<Done> bind_arguments(const CallSignature& sig, PyObject* args, PyObject* kwargs,
                              std::span<PyObject*> slots, std::span<StrongRef> held) {
  const Py_ssize_t capacity = static_cast<Py_ssize_t>(slots.size());
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) python_api_failed();
  // Must come before the loop, which would otherwise write past the end of the slots.
  if (given > capacity) return fail(too_many_positional(sig, given));
  for (Py_ssize_t i = 0; i < given; ++i) {
    slots[static_cast<size_t>(i)] = PyTuple_GetItem(args, i);
  }

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next needs a dict that does not change during the walk. unexpected_keyword may run
    // Python code, but it leaves the loop.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      const Py_ssize_t index = parameter_index(sig, key);
      if (index < 0) return fail(unexpected_keyword(sig, key));
      PyObject*& slot = slots[static_cast<size_t>(index)];
      // Filled earlier, usually by position: with a as first parameter, f(1, a=2) finds 1 already
      // in slot 0.
      if (slot != nullptr) {
        std::string message = sig.full_name();
        message += " got multiple values for argument '";
        message += sig.parameters[static_cast<size_t>(index)];
        message += '\'';
        return fail(type_error(std::move(message)));
      }
      held[static_cast<size_t>(index)] = StrongRef::borrow(value);
      slot = value;
    }
  }

  // With given equal to capacity, the positional loop has filled every slot, so the scan is
  // skipped.
  if (given < capacity) {
    for (PyObject* slot : slots) {
      if (slot == nullptr) return fail(missing_arguments(sig, slots));
    }
  }
  return Done{};
}

}  // namespace lorv

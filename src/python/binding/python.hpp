// The one way the binding layer reaches CPython: the limited API of 3.8, so
// that one build of the module loads on every later CPython 3.
#pragma once

#ifndef Py_LIMITED_API
#error "lorv is built on the stable ABI: Py_LIMITED_API must be defined"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

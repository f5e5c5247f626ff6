/* The floor of a Python call into a stable-ABI module: a type whose methods
 * take each benchmarked operation's arguments the way lorv must take them
 * (METH_VARARGS | METH_KEYWORDS, every parameter positional or keyword, the
 * same conversions: a str compared with its words, a list of ints 0..255
 * read into bytes, an int range-checked; results made as lorv makes them)
 * and then do nothing: no system call, no borrow flag, no error texts
 * beyond what a refusal needs. Written directly on CPython's 3.8 limited
 * API, with no code of lorv's.
 *
 * What a lorv call costs above this plus the same system calls from a C
 * loop (floor.c) is lorv's own. One method, waiting_on_fd, does make a
 * system call (input_waiting's FIONREAD): the floor of a Python method that
 * makes it, for the kernel lanes, where emulation makes a system call cost
 * more when Python code runs between two of them. Another, writing_on_fd,
 * makes the serial write's ppoll and write(2) of each byte the same way:
 * what the calls cost when a Python call makes them, on any machine.
 */
#define Py_LIMITED_API 0x03080000
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  PyObject_HEAD
  int level;
  int fd; /* for waiting_on_fd; 0 until use_fd */
} Nothing;

/* The one argument `name` of a method, from the position or the keyword;
 * NULL with TypeError set when it is missing or there is another one. */
static PyObject* one_argument(PyObject* args, PyObject* kwargs, const char* name) {
  Py_ssize_t given = PyTuple_Size(args);
  PyObject* value = given == 1 ? PyTuple_GetItem(args, 0) : NULL;
  if (given > 1) goto wrong;
  if (kwargs != NULL && PyDict_Size(kwargs) != 0) {
    if (value != NULL || PyDict_Size(kwargs) != 1) goto wrong;
    value = PyDict_GetItemString(kwargs, name);
  }
  if (value != NULL) return value;
wrong:
  PyErr_Format(PyExc_TypeError, "takes exactly one argument '%s'", name);
  return NULL;
}

static int byte_of(PyObject* item, uint8_t* byte) {
  long value = PyLong_AsLong(item);
  if (value == -1 && PyErr_Occurred()) return -1;
  if (value < 0 || value > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range");
    return -1;
  }
  *byte = (uint8_t)value;
  return 0;
}

/* set_state(state): "high" or "low". */
static PyObject* set_state(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* state = one_argument(args, kwargs, "state");
  if (state == NULL) return NULL;
  if (!PyUnicode_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "state: not a str");
    return NULL;
  }
  int level;
  if (PyUnicode_CompareWithASCIIString(state, "high") == 0) {
    level = 1;
  } else if (PyUnicode_CompareWithASCIIString(state, "low") == 0) {
    level = 0;
  } else {
    PyErr_SetString(PyExc_ValueError, "Invalid state value");
    return NULL;
  }
  ((Nothing*)self)->level = level;
  Py_RETURN_NONE;
}

/* get_state() -> "high" | "low", a new str each call as lorv's. */
static PyObject* get_state(PyObject* self, PyObject* unused) {
  (void)unused;
  return ((Nothing*)self)->level ? PyUnicode_FromStringAndSize("high", 4)
                                 : PyUnicode_FromStringAndSize("low", 3);
}

/* write(data): bytes, or a list of ints 0..255, read into a buffer on the stack. */
static PyObject* nothing_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  PyObject* data = one_argument(args, kwargs, "data");
  if (data == NULL) return NULL;
  uint8_t bytes[64];
  if (PyBytes_CheckExact(data)) {
    char* first = NULL;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(data, &first, &size) != 0) return NULL;
    if (size > (Py_ssize_t)sizeof bytes) {
      PyErr_SetString(PyExc_ValueError, "data: too long for the floor");
      return NULL;
    }
    memcpy(bytes, first, (size_t)size);
    Py_RETURN_NONE;
  }
  if (!PyList_CheckExact(data)) {
    PyErr_SetString(PyExc_TypeError, "data: not a list or bytes");
    return NULL;
  }
  Py_ssize_t size = PyList_Size(data);
  if (size > (Py_ssize_t)sizeof bytes) {
    PyErr_SetString(PyExc_ValueError, "data: too long for the floor");
    return NULL;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (byte_of(PyList_GetItem(data, i), &bytes[i]) != 0) return NULL;
  }
  Py_RETURN_NONE;
}

/* read(length) -> a list of `length` ints. */
static PyObject* nothing_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  (void)self;
  PyObject* length_object = one_argument(args, kwargs, "length");
  if (length_object == NULL) return NULL;
  long length = PyLong_AsLong(length_object);
  if (length == -1 && PyErr_Occurred()) return NULL;
  if (length < 0 || length > 0xffff) {
    PyErr_SetString(PyExc_OverflowError, "out of range");
    return NULL;
  }
  PyObject* list = PyList_New(length);
  if (list == NULL) return NULL;
  for (long i = 0; i < length; ++i) {
    PyList_SetItem(list, i, PyLong_FromLong(i & 0xff));
  }
  return list;
}

/* input_waiting() -> an int. */
static PyObject* input_waiting(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyLong_FromUnsignedLongLong(0);
}

/* use_fd(fd): the descriptor that waiting_on_fd asks. */
static PyObject* use_fd(PyObject* self, PyObject* fd) {
  long value = PyLong_AsLong(fd);
  if (value == -1 && PyErr_Occurred()) return NULL;
  ((Nothing*)self)->fd = (int)value;
  Py_RETURN_NONE;
}

/* waiting_on_fd() -> an int: input_waiting's one system call (FIONREAD)
 * made from this method, and nothing else of lorv's: the floor of a Python
 * method that makes it. Under an emulator whose system calls cost the
 * memory touched after them, this pays that too, as lorv does. */
static PyObject* waiting_on_fd(PyObject* self, PyObject* unused) {
  (void)unused;
  int count = 0;
  if (ioctl(((Nothing*)self)->fd, FIONREAD, &count) < 0) return PyErr_SetFromErrno(PyExc_OSError);
  return PyLong_FromUnsignedLongLong((unsigned long long)count);
}

/* writing_on_fd(data): write's conversion of an exact bytes, then each byte
 * after a readiness check that does not wait (ppoll, zero timeout, empty
 * mask), tried again at once while the tty cannot take it: the serial
 * write's system calls made from this method, and nothing else of lorv's. */
static PyObject* writing_on_fd(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* data = one_argument(args, kwargs, "data");
  if (data == NULL) return NULL;
  char* first = NULL;
  Py_ssize_t size = 0;
  if (!PyBytes_CheckExact(data) || PyBytes_AsStringAndSize(data, &first, &size) != 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "data: not bytes");
    return NULL;
  }
  const int fd = ((Nothing*)self)->fd;
  for (Py_ssize_t k = 0; k < size;) {
    struct pollfd entry = {fd, POLLOUT, 0};
    const struct timespec no_wait = {0, 0};
    sigset_t none;
    sigemptyset(&none);
    if (ppoll(&entry, 1, &no_wait, &none) != 1 || entry.revents != POLLOUT) continue;
    if (write(fd, first + k, 1) < 0) continue;
    ++k;
  }
  Py_RETURN_NONE;
}

static PyMethodDef methods[] = {
    {"set_state", (PyCFunction)(void (*)(void))set_state, METH_VARARGS | METH_KEYWORDS, NULL},
    {"get_state", get_state, METH_NOARGS, NULL},
    {"write", (PyCFunction)(void (*)(void))nothing_write, METH_VARARGS | METH_KEYWORDS, NULL},
    {"read", (PyCFunction)(void (*)(void))nothing_read, METH_VARARGS | METH_KEYWORDS, NULL},
    {"input_waiting", input_waiting, METH_NOARGS, NULL},
    {"use_fd", use_fd, METH_O, NULL},
    {"waiting_on_fd", waiting_on_fd, METH_NOARGS, NULL},
    {"writing_on_fd", (PyCFunction)(void (*)(void))writing_on_fd, METH_VARARGS | METH_KEYWORDS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyType_Slot slots[] = {
    {Py_tp_methods, methods},
    {Py_tp_new, PyType_GenericNew},
    {0, NULL},
};

static PyType_Spec nothing_type = {"call_floor.Nothing", sizeof(Nothing), 0, Py_TPFLAGS_DEFAULT, slots};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "call_floor", NULL, -1, NULL,
                                    NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_call_floor(void) {
  PyObject* m = PyModule_Create(&module);
  if (m == NULL) return NULL;
  PyObject* type = PyType_FromSpec(&nothing_type);
  if (type == NULL || PyModule_AddObject(m, "Nothing", type) != 0) {
    Py_XDECREF(type);
    Py_DECREF(m);
    return NULL;
  }
  return m;
}

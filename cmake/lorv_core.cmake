# The Python-free core: the device layers, their error values and texts, the
# owned descriptor and the result type. It builds into a static library that
# the extension module and the C++ unit tests both link. This file is the one
# list of its sources; the top-level project and the standalone unit-test
# project both include it.
#
# Its include root is src/core alone, and it is built without Python's
# include directories: a core file cannot reach a header of the Python side
# (src/python) or Python.h, not even by mistake.
get_filename_component(LORV_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

add_library(lorv_core STATIC
  ${LORV_ROOT}/src/core/errtext/errno_catalogue.cpp
  ${LORV_ROOT}/src/core/errtext/os_error.cpp
  ${LORV_ROOT}/src/core/errtext/utf8_lossy.cpp
  ${LORV_ROOT}/src/core/serial/serial_error.cpp
  ${LORV_ROOT}/src/core/serial/line_settings.cpp
  ${LORV_ROOT}/src/core/serial/port_handle.cpp
  ${LORV_ROOT}/src/core/serial/port_transfers.cpp
  ${LORV_ROOT}/src/core/i2c/adapter_handle.cpp
  ${LORV_ROOT}/src/core/gpio/consumer_label.cpp
  ${LORV_ROOT}/src/core/gpio/gpio_error.cpp
  ${LORV_ROOT}/src/core/gpio/gpio_pin.cpp
)
target_include_directories(lorv_core PUBLIC ${LORV_ROOT}/src/core)
target_compile_features(lorv_core PUBLIC cxx_std_23)
set_target_properties(lorv_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(lorv_core PRIVATE -Wall -Wextra)

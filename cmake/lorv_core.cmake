# The device layers and the system error texts know nothing of Python: they
# build into a static library that the extension module and the C++ unit
# tests both link. This file is the one list of its sources; the top-level
# project and the standalone unit-test project both include it.
set(LORV_ROOT "${CMAKE_CURRENT_LIST_DIR}/..")

add_library(lorv_core STATIC
  ${LORV_ROOT}/src/binding/errtext/errno_catalogue.cpp
  ${LORV_ROOT}/src/binding/errtext/os_error.cpp
  ${LORV_ROOT}/src/binding/errtext/serial_error.cpp
  ${LORV_ROOT}/src/binding/errtext/utf8_lossy.cpp
  ${LORV_ROOT}/src/bus/serial/line_settings.cpp
  ${LORV_ROOT}/src/bus/serial/port_handle.cpp
  ${LORV_ROOT}/src/bus/serial/port_transfers.cpp
  ${LORV_ROOT}/src/bus/i2c/adapter_handle.cpp
  ${LORV_ROOT}/src/gpio/line/consumer_label.cpp
  ${LORV_ROOT}/src/gpio/line/gpio_error.cpp
  ${LORV_ROOT}/src/gpio/line/gpio_chip.cpp
  ${LORV_ROOT}/src/gpio/line/gpio_pin.cpp
)
target_include_directories(lorv_core PUBLIC ${LORV_ROOT}/src)
target_compile_features(lorv_core PUBLIC cxx_std_23)
set_target_properties(lorv_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(lorv_core PRIVATE -Wall -Wextra)

/*
 * Declares the function that hands out the I2CBus class's registration.
 */
#pragma once

#include "binding/class_builder.hpp"

namespace lorv {
ClassRegistration i2c_bus_registration();
}

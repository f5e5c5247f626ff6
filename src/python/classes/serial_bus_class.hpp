/*
 * Declares the function that hands out the SerialBus class's registration.
 */
#pragma once

#include "binding/class_builder.hpp"

namespace lorv {
ClassRegistration serial_bus_registration();
}

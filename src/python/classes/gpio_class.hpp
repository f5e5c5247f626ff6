/*
 * Declares the function that hands out the GPIO class's registration.
 */
#pragma once

#include "binding/class_builder.hpp"

namespace lorv {
ClassRegistration gpio_registration();
}

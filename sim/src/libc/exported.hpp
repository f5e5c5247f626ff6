// What marks a function of this library as one the process sees: the
// stand-ins (stand_ins.def) and the control functions of the devsim package.
// The version script (exports.map.in) lets nothing else out.
#pragma once

#define DEVSIM_EXPORT extern "C" __attribute__((visibility("default")))

// Everything the simulator plays: the devices by path, the traced real paths
// and the planned faults. Guarded by the simulator's lock.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "fault_plan.hpp"
#include "gpio_chip.hpp"
#include "i2c_adapter.hpp"
#include "json.hpp"

namespace devsim {

struct World {
    std::map<std::string, std::shared_ptr<I2cAdapter>> adapters;
    std::map<std::string, std::shared_ptr<GpioChip>> chips;
    std::set<std::string> traced;
    FaultPlan faults;
};

// Adds the devices, traces and faults that a configuration document
// describes. An adapter named again gains devices; a chip named again is
// replaced. Returns false with a message on the first invalid key or value.
bool apply_config(const json::Value& doc, World& world, std::string& error);

// An errno given as a number or as its name ("EIO").
bool errno_value(const json::Value& v, int& out);

}  // namespace devsim

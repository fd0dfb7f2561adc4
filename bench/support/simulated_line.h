#pragma once
// A gateway's line of simulated units as the benchmarks configure it in the process.

#include <chrono>
#include <string>

#include "config.h"
#include "fixtures/simulator.h"

namespace bench_support {

// Line `index` (from 0, named "line-1" on) over `sim`, polled every `interval`, with
// `units` units at slaves 1 to `units`, named "unit-N" and numbered on across the lines,
// each unit's device id its number.
inline gateway::LineConfig simulated_line(const fixtures::SimulatorOnTcp& sim, int index, int units,
                                          std::chrono::milliseconds interval)
{
    gateway::LineConfig line;
    line.name = "line-" + std::to_string(index + 1);
    line.link = sim.link();
    line.poll_interval = interval;
    for (int u = 0; u < units; ++u) {
        gateway::UnitConfig unit;
        unit.name = "unit-" + std::to_string(index * units + u + 1);
        unit.slave = u + 1;
        unit.device_id = static_cast<unsigned>(index * units + u + 1);
        unit.plugin_config["appSetting"]["b_mode"] = 1;
        unit.plugin_config["modbus"]["slave"] = unit.slave;
        line.units.push_back(unit);
    }
    return line;
}

}  // namespace bench_support

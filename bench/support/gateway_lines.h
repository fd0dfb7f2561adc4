#pragma once
// The lines of a gateway's configuration over simulated units, as the benchmarks of the
// gateway program poll them.

#include <string>
#include <vector>

#include "fixtures/simulator.h"

namespace bench_support {

// The member "lines" for `sims`, a line each ("line-L"), each with `units_per_line` units
// at slaves 1 to `units_per_line`, named "unit-N" and numbered on across the lines, polled
// every `interval_ms` (0: back to back).
std::string lines_config(const std::vector<fixtures::SimulatorOnTcp>& sims, int units_per_line, int interval_ms);

}  // namespace bench_support

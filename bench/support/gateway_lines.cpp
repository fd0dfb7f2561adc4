#include "gateway_lines.h"

namespace bench_support {

std::string lines_config(const std::vector<fixtures::SimulatorOnTcp>& sims, int units_per_line, int interval_ms)
{
    std::string lines = R"("lines":[)";
    int unit = 0;
    for (std::size_t l = 0; l < sims.size(); ++l) {
        lines += std::string(l ? "," : "") + R"({"name":"line-)" + std::to_string(l + 1) + R"(","tcp":")" +
                 sims[l].address() + R"(","poll_interval_ms":)" + std::to_string(interval_ms) + R"(,"units":[)";
        for (int slave = 1; slave <= units_per_line; ++slave)
            lines += std::string(slave > 1 ? "," : "") + R"({"name":"unit-)" + std::to_string(++unit) +
                     R"(","slave":)" + std::to_string(slave) + "}";
        lines += "]}";
    }
    return lines + "]";
}

}  // namespace bench_support

// One polling cycle over TCP loopback against the simulated unit: through the line runtime
// and the plug-in's device, beside a plain libmodbus client doing the same five reads.
// Prints the ratio of the two and the wire budget of a cycle on a serial line.
#include <benchmark/benchmark.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <memory>

#include <json/value.h>
#include <modbus/modbus.h>

#include "device/register_map.h"
#include "fixtures/simulator.h"
#include "modbus_line/wire_budget.h"
#include "plugin_provider.h"
#include "quiet_run.h"
#include "runtime/line.h"

namespace {

constexpr int cycles = 3000;
constexpr int unit_id = 1;  // the simulator's unit, addressed alike by both sides

const fixtures::SimulatorOnTcp* simulator = nullptr;
modbus_line::WireBudget cycle_budget;  // of the last cycle through the line

void through_line_and_plugin(benchmark::State& state)
{
    runtime::Line line(std::make_unique<runtime::LinkBus>(simulator->link()), {});
    Json::Value config;
    config["modbus"]["slave"] = unit_id;
    line.add_unit(bench_support::plugin_provider(), 1, config);
    for (auto _ : state) {
        const runtime::Cycle cycle = line.run_cycle(0);
        if (!cycle.completed) {
            state.SkipWithError(cycle.failure_message().c_str());
            break;
        }
        cycle_budget = cycle.report.budget();
    }
}

// The five reads of a cycle; false at the first that fails.
bool read_blocks(modbus_t* context)
{
    std::uint16_t words[125];
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        if (modbus_read_registers(context, block.first_register, block.count, words) != block.count)
            return false;
    benchmark::DoNotOptimize(words);
    return true;
}

void plain_libmodbus(benchmark::State& state)
{
    modbus_t* context = modbus_new_tcp("127.0.0.1", std::stoi(simulator->port()));
    if (modbus_set_slave(context, unit_id) != 0 || modbus_connect(context) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        modbus_free(context);
        return;
    }
    for (auto _ : state) {
        if (!read_blocks(context)) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
    }
    modbus_close(context);
    modbus_free(context);
}

BENCHMARK(through_line_and_plugin)
    ->Iterations(cycles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(plain_libmodbus)->Iterations(cycles)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console report, keeping each benchmark's time per cycle for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (!run.error_occurred) us_per_cycle[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> us_per_cycle;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const fixtures::SimulatorOnTcp sim({"--static"});
    simulator = &sim;
    RatioReporter reporter;
    bench_support::run_benchmarks(reporter);

    const auto line = reporter.us_per_cycle.find(
        "through_line_and_plugin/iterations:" + std::to_string(cycles) + "/real_time");
    const auto plain = reporter.us_per_cycle.find(
        "plain_libmodbus/iterations:" + std::to_string(cycles) + "/real_time");
    if (line == reporter.us_per_cycle.end() || plain == reporter.us_per_cycle.end()) return 1;
    std::cout << std::fixed << std::setprecision(2) << "cycle over TCP loopback: " << line->second
              << " us through line and plug-in, " << plain->second << " us plain libmodbus, ratio "
              << line->second / plain->second << '\n';

    // What the same cycle needs on a serial line, at least.
    modbus_line::LinkSettings serial;
    serial.parity = 'E';
    std::cout << "wire budget of a cycle: " << cycle_budget.characters << " characters, "
              << cycle_budget.frames << " silent intervals, at least " << std::setprecision(1)
              << cycle_budget.minimum_ms(serial) << " ms at 9600 8E1\n";
    benchmark::Shutdown();
    return 0;
}

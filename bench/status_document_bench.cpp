// What a request for the status document costs: a full rebuild after a completed cycle,
// and a request that finds the document current.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "polled_device.h"
#include "quiet_run.h"
#include "unit_model.h"

namespace {

// A device that has polled a simulated unit at work, every third of its alarms standing,
// and built its document.
struct BuiltDevice {
    BuiltDevice()
    {
        std::array<std::uint16_t, sim::register_count> unit{};
        sim::UnitModel model(unit.data(), 1);
        const std::vector<std::string> alarms = sim::UnitModel::alarm_names();
        for (std::size_t a = 0; a < alarms.size(); a += 3) model.raise_alarm(alarms[a]);
        const bench_support::QuietStdout quiet;  // the device's diagnostic line
        polled.cycle(unit.data());
        polled.device.GenJsonData();
    }

    // As RoundDone does at the end of a cycle: a new completion, a second on.
    void next_cycle()
    {
        polled.device.last_update += boost::posix_time::seconds(1);
        ++polled.device.completed_cycles;
    }

    bench_support::PolledDevice polled;
};

// Every request follows a completed cycle: all 119 member assignments each time.
void full_rebuild(benchmark::State& state)
{
    BuiltDevice built;
    for (auto _ : state) {
        built.next_cycle();
        built.polled.device.GenJsonData();
        benchmark::DoNotOptimize(built.polled.device.status_document);
    }
}
BENCHMARK(full_rebuild);

// No cycle since the last rebuild: one lock and one time comparison.
void document_current(benchmark::State& state)
{
    BuiltDevice built;
    for (auto _ : state) {
        built.polled.device.GenJsonData();
        benchmark::DoNotOptimize(built.polled.device.status_document);
    }
}
BENCHMARK(document_current);

}  // namespace

BENCHMARK_MAIN();

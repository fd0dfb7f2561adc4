// What a request for the status document costs: a full rebuild after a completed cycle,
// and a request that finds the document current.
#include <benchmark/benchmark.h>

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "device/hr31vnt.h"

namespace {

// A device whose record holds a plausible unit state and whose document is built.
struct BuiltDevice {
    BuiltDevice()
    {
        HR31VNT_Status_t& status = device.record.status_block;
        status.power_switch = 1;
        status.ret_temp_set = 240;
        status.ret_temp = 231;
        status.ret_humi = 487;
        status.run_status = 0x400B;
        status.alarm_word_3 = 0x8080;
        status.alarm_word_4 = 0x0A05;
        device.record.analog_block.indoor_fan_speed = 1450;
        device.record.electrical_block.grid_frequency = 500;
        device.record.update_time = {2020, 3, 5, 8, 7, 9};
        next_cycle();
        device.GenJsonData();
    }

    // As RoundDone does at the end of a cycle: a new completion time.
    void next_cycle()
    {
        using namespace boost::posix_time;
        device.last_update = device.last_update.is_not_a_date_time()
                                 ? ptime(boost::gregorian::date(2020, 3, 5), hours(8))
                                 : device.last_update + seconds(1);
        ++device.completed_cycles;
    }

    HR31VNT device;
};

// Every request follows a completed cycle: all 119 member assignments each time.
void full_rebuild(benchmark::State& state)
{
    BuiltDevice built;
    for (auto _ : state) {
        built.next_cycle();
        built.device.GenJsonData();
        benchmark::DoNotOptimize(built.device.status_document);
    }
}
BENCHMARK(full_rebuild);

// No cycle since the last rebuild: one lock and one time comparison.
void document_current(benchmark::State& state)
{
    BuiltDevice built;
    for (auto _ : state) {
        built.device.GenJsonData();
        benchmark::DoNotOptimize(built.device.status_document);
    }
}
BENCHMARK(document_current);

}  // namespace

BENCHMARK_MAIN();

// Cost of the poll path: one response, and one whole cycle of five responses.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "device/register_map.h"
#include "polled_device.h"
#include "quiet_run.h"

namespace {

using bench_support::PolledDevice;

std::vector<std::uint16_t> sample_registers()
{
    std::vector<std::uint16_t> registers(128);
    for (std::size_t r = 0; r < registers.size(); ++r) registers[r] = static_cast<std::uint16_t>(r * 257);
    return registers;
}

// One response to a block read (not the last): copy into the record, tag, next request.
void BM_Response(benchmark::State& state)
{
    PolledDevice p;
    const auto& block = hr31vnt::read_blocks[static_cast<std::size_t>(state.range(0))];
    const auto registers = sample_registers();
    std::copy(registers.begin() + block.first_register,
              registers.begin() + block.first_register + block.count, p.device.rx_regs);
    for (auto _ : state) {
        p.device.current_tab = block.tag;
        benchmark::DoNotOptimize(p.device.process_payload(block.tag, block.count));
    }
    state.SetLabel("registers " + std::to_string(block.first_register) + "+" +
                   std::to_string(block.count));
}
BENCHMARK(BM_Response)->DenseRange(0, 3);

// A whole cycle as the host runs it: RefreshStatus, five deliveries, RoundDone.
void BM_Cycle(benchmark::State& state)
{
    PolledDevice p;
    const bench_support::QuietStdout quiet;  // the device's diagnostic line per cycle
    const auto registers = sample_registers();
    for (auto _ : state) p.cycle(registers.data());
    state.SetItemsProcessed(state.iterations() * static_cast<long>(hr31vnt::read_blocks.size()));
}
BENCHMARK(BM_Cycle);

}  // namespace

BENCHMARK_MAIN();

// One polling cycle over TCP loopback against the simulated unit: through the host's
// loop and the plug-in's device, beside a plain libmodbus client doing the same five
// reads. Prints the ratio of the two and the wire budget of a cycle on a serial line.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>

#include <modbus/modbus.h>

#include "device/register_map.h"
#include "host/provider.h"
#include "host/sp_modbus.h"
#include "subprocess/child_process.h"
#include "standin/device_host.h"
#include "standin/exchange.h"
#include "standin/link_master.h"
#include "standin/modbus_link.h"
#include "standin/wire_budget.h"
#include "null_buffer.h"

namespace {

using bench_support::NullBuffer;

constexpr int cycles = 3000;
std::string simulator_port;

// Swallows the plug-in's diagnostic lines, which it writes on every cycle.
std::unique_ptr<SPModbus> create_device()
{
    void* handle = dlopen(HR31VNT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    auto entry = reinterpret_cast<get_providers_fn>(dlsym(handle, "get_providers"));
    const auto providers = entry();
    const auto* maker = dynamic_cast<const QDXSPDeviceProvider*>(providers.at(0).get());
    return std::unique_ptr<SPModbus>(dynamic_cast<SPModbus*>(maker->create()));
}

void through_host_and_plugin(benchmark::State& state)
{
    standin::LinkSettings settings;
    settings.transport = standin::LinkSettings::Transport::tcp;
    settings.host = "127.0.0.1";
    settings.port = std::stoi(simulator_port);
    standin::ModbusLink link(settings);
    standin::LinkMaster master(link);
    standin::DeviceHost host;
    const std::unique_ptr<SPModbus> device = create_device();
    standin::attach(*device, &host, &master);
    for (auto _ : state) {
        device->RefreshStatus();
        const standin::ExchangeReport report = master.run();
        if (report.failure() != nullptr) {
            state.SkipWithError(report.failure()->outcome.message.c_str());
            break;
        }
    }
}

void plain_libmodbus(benchmark::State& state)
{
    modbus_t* context = modbus_new_tcp("127.0.0.1", std::stoi(simulator_port));
    if (modbus_connect(context) != 0) {
        state.SkipWithError("cannot connect");
        modbus_free(context);
        return;
    }
    std::uint16_t words[125];
    for (auto _ : state) {
        for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks) {
            if (modbus_read_registers(context, block.first_register, block.count, words) !=
                block.count) {
                state.SkipWithError(modbus_strerror(errno));
                break;
            }
        }
        benchmark::DoNotOptimize(words);
    }
    modbus_close(context);
    modbus_free(context);
}

BENCHMARK(through_host_and_plugin)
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
        for (const Run& run : runs) us_per_cycle[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> us_per_cycle;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    subprocess::ProcessOptions watched;
    watched.capture_stdout = true;
    subprocess::ChildProcess simulator({HR31VNT_SIMULATOR, "--tcp", "127.0.0.1:0", "--static"},
                                    watched);
    const auto ready = simulator.read_line(std::chrono::milliseconds(10000));
    if (!ready || ready->rfind("ready tcp ", 0) != 0) {
        std::cerr << "the simulator did not get ready\n";
        return 1;
    }
    simulator_port = ready->substr(ready->rfind(' ') + 1);

    std::streambuf* console = std::cout.rdbuf();
    std::ostream results(console);
    NullBuffer null;
    std::cout.rdbuf(&null);
    RatioReporter reporter;
    reporter.SetOutputStream(&results);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.rdbuf(console);

    const auto host = reporter.us_per_cycle.find(
        "through_host_and_plugin/iterations:" + std::to_string(cycles) + "/real_time");
    const auto plain = reporter.us_per_cycle.find(
        "plain_libmodbus/iterations:" + std::to_string(cycles) + "/real_time");
    if (host != reporter.us_per_cycle.end() && plain != reporter.us_per_cycle.end() &&
        plain->second > 0)
        std::cout << std::fixed << std::setprecision(2)
                  << "cycle over TCP loopback: " << host->second << " us through host and plug-in, "
                  << plain->second << " us plain libmodbus, ratio " << host->second / plain->second
                  << '\n';

    // What the same cycle needs on a serial line, at least.
    standin::WireBudget budget;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks) {
        standin::ModbusRequest read;
        read.count = block.count;
        standin::LinkOutcome reply;
        reply.words.assign(static_cast<std::size_t>(block.count), 0);
        budget += standin::transaction_budget(read, reply);
    }
    standin::LinkSettings line;
    line.parity = 'E';
    std::cout << "wire budget of a cycle: " << budget.characters << " characters, " << budget.frames
              << " silent intervals, at least " << std::setprecision(1) << budget.minimum_ms(line)
              << " ms at 9600 8E1\n";
    benchmark::Shutdown();
    return 0;
}

// 32 units on 4 lines over TCP loopback (hr31vnt-sim, 8 units each), polled back to back,
// every cycle's state handed to mosquitto: cycles and messages per second, the messages a
// subscriber (mosquitto_sub) receives through the broker per second, and the gateway's
// CPU per cycle and per message, beside the same polling with no MQTT. Each line either
// rounds every 100 ms (every cycle published) or back to back, where the publisher keeps
// only each unit's latest state between two turns of its loop (coalesced_per_s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <streambuf>
#include <thread>

#include <json/value.h>

#include "fixtures/broker.h"
#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/simulator.h"
#include "mqtt/publisher.h"
#include "plugin_provider.h"
#include "quiet_run.h"
#include "runtime/control_session.h"
#include "runtime/line.h"

namespace {

using namespace std::chrono_literals;

constexpr int line_count = 4;
constexpr int units_per_line = 8;
constexpr auto window = 3s;

std::vector<fixtures::SimulatorOnTcp> sims;
const fixtures::Broker* broker = nullptr;

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::size_t lines_in(const std::string& path)
{
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

std::map<std::int64_t, double> baseline_cpu_per_cycle;  // by round interval

// range(0): 0 polling only, 1 polling and publishing; range(1): each line's round
// interval in milliseconds, 0 back to back.
void units_32(benchmark::State& state)
{
    const bool publishing = state.range(0) == 1;
    const std::int64_t round_ms = state.range(1);
    static int run = 0;
    for (auto _ : state) {
        const std::string prefix = "bench" + std::to_string(++run);
        const fixtures::TempDir dir;
        std::unique_ptr<gateway_mqtt::Publisher> publisher;
        std::vector<std::unique_ptr<runtime::Line>> lines;
        std::vector<gateway_mqtt::BrokerUnit> units;
        for (int l = 0; l < line_count; ++l) {
            const modbus_line::LinkSettings link = sims[static_cast<std::size_t>(l)].link();
            runtime::Line::Options options;
            options.name = "line-" + std::to_string(l + 1);
            options.round_interval = std::chrono::milliseconds(round_ms);
            options.read_document = runtime::read_document;
            const std::size_t first = units.size();
            // The callback finds its line through `self`, set before the line starts.
            auto self = std::make_shared<runtime::Line*>(nullptr);
            options.on_cycle = [&publisher, self, first](const runtime::UnitSnapshot& s) {
                if (publisher) publisher->update(first + s.unit, (*self)->snapshot(s.unit));
            };
            lines.push_back(std::make_unique<runtime::Line>(std::make_unique<runtime::LinkBus>(link), options));
            *self = lines.back().get();
            for (int slave = 1; slave <= units_per_line; ++slave) {
                Json::Value config;
                config["modbus"]["slave"] = slave;
                lines.back()->add_unit(bench_support::plugin_provider(), static_cast<unsigned>(slave), config);
                units.push_back({"unit-" + std::to_string(l + 1) + "-" + std::to_string(slave),
                                 options.name, slave});
            }
        }
        subprocess::ChildProcess subscriber;
        if (publishing) {
            gateway_mqtt::Settings settings;
            settings.brokers = {{"127.0.0.1", broker->port()}};
            settings.client_id = prefix;
            settings.prefix = prefix;
            publisher = std::make_unique<gateway_mqtt::Publisher>(settings, units, nullptr, nullptr);
            subscriber = subprocess::ChildProcess({"sh", "-c",
                                                "exec stdbuf -oL mosquitto_sub -p " + std::to_string(broker->port()) +
                                                    " -t '" + prefix + "/#' -F %t > " + dir.file("received")});
            std::this_thread::sleep_for(300ms);
            publisher->start();
        }
        const auto completed = [&] {
            std::uint64_t n = 0;
            for (auto& line : lines)
                for (std::size_t u = 0; u < line->size(); ++u) n += line->snapshot(u)->completed;
            return n;
        };
        const auto published = [&] { return publisher ? publisher->stats().messages : 0; };
        const auto delivered = [&] { return publishing ? lines_in(dir.file("received")) : 0; };
        for (auto& line : lines) line->start();
        // Discovery and the first full set of alarms go out first: not the steady state.
        std::this_thread::sleep_for(1500ms);
        const std::uint64_t cycles_start = completed();
        const std::uint64_t messages_start = published();
        const std::size_t received_start = delivered();
        const std::uint64_t superseded_start = publisher ? publisher->stats().superseded : 0;
        const double cpu_start = cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(window);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = cpu_seconds() - cpu_start;
        const std::uint64_t cycles = completed() - cycles_start;
        const std::uint64_t messages = published() - messages_start;
        const std::size_t received = delivered() - received_start;
        const std::uint64_t superseded = (publisher ? publisher->stats().superseded : 0) - superseded_start;
        for (auto& line : lines) line->stop();
        if (publisher) publisher->stop();
        subscriber.stop();

        if (cycles == 0 || (publishing && messages == 0)) {
            state.SkipWithError(cycles == 0 ? "no cycle completed" : "nothing was published");
            break;
        }
        state.counters["cycles_per_s"] = cycles / elapsed;
        state.counters["cpu_us_per_cycle"] = cpu * 1e6 / static_cast<double>(cycles);
        if (!publishing) {
            baseline_cpu_per_cycle[round_ms] = cpu / static_cast<double>(cycles);
            continue;
        }
        state.counters["coalesced_per_s"] = superseded / elapsed;
        state.counters["messages_per_s"] = messages / elapsed;
        state.counters["received_per_s"] = received / elapsed;
        state.counters["cpu_us_per_message"] = cpu * 1e6 / static_cast<double>(messages);
        if (baseline_cpu_per_cycle.count(round_ms) != 0)
            state.counters["mqtt_cpu_us_per_message"] =
                (cpu - baseline_cpu_per_cycle[round_ms] * static_cast<double>(cycles)) * 1e6 /
                static_cast<double>(messages);
    }
}

BENCHMARK(units_32)
    ->Args({0, 100})
    ->Args({1, 100})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const auto& [program, package] :
         {std::pair{"mosquitto", "mosquitto"}, std::pair{"mosquitto_sub", "mosquitto-clients"}})
        if (const auto missing = fixtures::missing_program(program, package)) {
            std::cerr << *missing << '\n';
            return 1;
        }
    const fixtures::Broker own_broker;
    broker = &own_broker;
    for (int l = 0; l < line_count; ++l)
        sims.emplace_back(std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line)});
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    bench_support::run_benchmarks(reporter);
    sims.clear();
    return 0;
}

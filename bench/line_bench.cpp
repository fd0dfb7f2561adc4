// A line of units: the time of one round (every unit's cycle, in turn) against units per
// line on a paced 9600-baud pty line, divided by the wire floor (the line keeping its
// default pause); a line of 8 units of which one is dead, in steady state, against the
// round of its 7 live units alone, with and without back-off; the same rounds on TCP
// loopback against plain libmodbus doing the same reads; and a scan of 247 addresses
// against 247 × the scan timeout.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <streambuf>
#include <thread>
#include <vector>

#include <json/value.h>
#include <modbus/modbus.h>

#include "device/register_map.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "plugin_provider.h"
#include "quiet_run.h"
#include "runtime/line.h"
#include "modbus_line/frames.h"
#include "modbus_line/wire_budget.h"

namespace {

using namespace std::chrono_literals;

constexpr int scan_timeout_ms = 100;

const fixtures::SimulatorOnPty* paced_sim = nullptr;  // a paced serial line
const fixtures::SimulatorOnTcp* tcp_sim = nullptr;    // the same units on TCP loopback

struct TcpRounds {
    double line_us = 0;   // median round through host and plug-in
    double plain_us = 0;  // median round of plain libmodbus
} tcp_rounds;

// A line polled back to back with the units at `slaves`.
std::unique_ptr<runtime::Line> make_line(const modbus_line::LinkSettings& settings,
                                         const std::vector<int>& slaves,
                                         runtime::BackOff back_off = {})
{
    runtime::Line::Options options;
    options.round_interval = std::chrono::milliseconds(0);
    auto line = std::make_unique<runtime::Line>(std::make_unique<runtime::LinkBus>(settings), options);
    for (const int slave : slaves) {
        Json::Value config;
        config["modbus"]["slave"] = slave;
        line->add_unit(bench_support::plugin_provider(), static_cast<unsigned>(slave), config, back_off);
    }
    return line;
}

std::unique_ptr<runtime::Line> make_line(const modbus_line::LinkSettings& settings, int units)
{
    std::vector<int> slaves;
    for (int slave = 1; slave <= units; ++slave) slaves.push_back(slave);
    return make_line(settings, slaves);
}

// 8E1: characters of the length the simulator paces its line at.
modbus_line::LinkSettings paced_settings()
{
    modbus_line::LinkSettings settings;
    settings.device = paced_sim->host_device();
    settings.parity = 'E';
    return settings;
}

// One round of `units` cycles per iteration on the paced line; ratio = round time ÷
// (units × the least time one cycle takes on the wire).
void paced_line(benchmark::State& state)
{
    const int units = static_cast<int>(state.range(0));
    const auto line = make_line(paced_settings(), units);
    double floor_ms = 0;
    double total_ms = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int u = 0; u < units; ++u) {
            const runtime::Cycle c = line->run_cycle(static_cast<std::size_t>(u));
            if (!c.completed) {
                state.SkipWithError(c.failure_message().c_str());
                return;
            }
            floor_ms = c.report.budget().minimum_ms(line->bus().settings());
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["floor_ms"] = floor_ms;
    state.counters["ratio"] = total_ms / static_cast<double>(state.iterations()) / (units * floor_ms);
}

// The line of 8 units at 9600 8E1 with one of them dead (an address the simulator does
// not serve: a unit switched off), polled back to back until steady state, then timed
// over one whole wait of the dead unit at its longest (with back-off: from one attempt to
// the next; without: 10 rounds). ratio = the mean round ÷ the mean round of the 7 live
// units, both from that window (its time less the dead unit's turns), so that the load
// of the machine is the same for both; vs_alone = the mean round ÷ that of a line of the
// 7 live units alone, measured just before. dead_ms: what the dead unit's turns took in
// the window (each attempt its timeout and the settle).
constexpr int dead_slave = 99;
const std::vector<int> live_units{1, 2, 3, 4, 5, 6, 7};

double live_round_ms = 0;  // the 7 live units alone, measured first

using Clock = std::chrono::steady_clock;

// One round by the line's turns: the time the dead unit's turn took, or nothing, with
// the reason, when a live unit failed.
std::optional<Clock::duration> round_of(runtime::Line& line, std::string& why)
{
    Clock::duration dead{};
    for (std::size_t u = 0; u < line.size(); ++u) {
        const Clock::time_point start = Clock::now();
        const std::optional<runtime::Cycle> c = line.run_turn(u);
        if (line.slave(u) == dead_slave) {
            dead += Clock::now() - start;
        } else if (c && !c->completed) {
            why = c->failure_message();
            return std::nullopt;
        }
    }
    return dead;
}

void live_units_alone(benchmark::State& state)
{
    const auto line = make_line(paced_settings(), live_units);
    std::string why;
    const auto start = Clock::now();
    for (auto _ : state) {
        if (!round_of(*line, why)) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    live_round_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
    state.counters["round_ms"] = live_round_ms;
}

void line_with_a_dead_unit(benchmark::State& state)
{
    const bool back_off = state.range(0) != 0;
    std::vector<int> slaves = live_units;
    slaves.insert(slaves.begin() + 3, dead_slave);
    const runtime::BackOff policy{runtime::default_offline_after,
                                  back_off ? runtime::default_offline_retry : std::chrono::seconds(0)};
    const auto line = make_line(paced_settings(), slaves, policy);
    const std::size_t dead = 3;
    const auto attempts = [&] { return line->snapshot(dead)->cycles; };
    std::string why;
    for (auto _ : state) {
        // Steady state: the dead unit offline and waiting its longest, just asked.
        const auto waiting_longest = [&] {
            const auto s = line->snapshot(dead);
            return s->offline && (!back_off || s->offline_wait == policy.offline_retry);
        };
        bool good = true;
        while (good && !waiting_longest()) good = round_of(*line, why).has_value();
        const std::uint64_t from = attempts();
        int rounds = 0;
        Clock::duration dead_time{};
        const auto start = Clock::now();
        while (good && (back_off ? attempts() == from : rounds < 10)) {
            const auto took = round_of(*line, why);
            good = took.has_value();
            if (good) dead_time += *took;
            ++rounds;
        }
        if (!good) {
            state.SkipWithError(why.c_str());
            break;
        }
        const auto window = Clock::now() - start;
        const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
        const double round_ms = ms(window) / rounds;
        state.counters["rounds"] = rounds;
        state.counters["round_ms"] = round_ms;
        state.counters["dead_ms"] = ms(dead_time);
        state.counters["ratio"] = ms(window) / ms(window - dead_time);
        if (live_round_ms > 0) state.counters["vs_alone"] = round_ms / live_round_ms;
    }
}

// The same reads through host and plug-in and through plain libmodbus, one round of each
// per iteration, in turns that swap which goes first: both see the same machine at the
// same moment, so a busy spell on the host costs them alike. Compared by the median round.
void tcp_line_vs_libmodbus(benchmark::State& state)
{
    const int units = static_cast<int>(state.range(0));
    const auto line = make_line(tcp_sim->link(), units);

    modbus_t* context = modbus_new_tcp("127.0.0.1", std::stoi(tcp_sim->port()));
    if (modbus_connect(context) != 0) {
        state.SkipWithError("cannot connect");
        modbus_free(context);
        return;
    }
    std::uint16_t words[125];
    const auto through_plugin = [&] {
        for (int u = 0; u < units; ++u)
            if (!line->run_cycle(static_cast<std::size_t>(u)).completed) return false;
        return true;
    };
    const auto plain = [&] {
        for (int slave = 1; slave <= units; ++slave) {
            modbus_set_slave(context, slave);
            for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
                if (modbus_read_registers(context, block.first_register, block.count, words) != block.count)
                    return false;
        }
        return true;
    };
    const auto timed_us = [](const auto& round, std::vector<double>& into) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = round();
        into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        return ok;
    };
    std::vector<double> line_us;
    std::vector<double> plain_us;
    bool plugin_first = true;
    for (auto _ : state) {
        const bool ok = plugin_first ? timed_us(through_plugin, line_us) && timed_us(plain, plain_us)
                                     : timed_us(plain, plain_us) && timed_us(through_plugin, line_us);
        if (!ok) {
            state.SkipWithError("a round failed");
            break;
        }
        plugin_first = !plugin_first;
    }
    modbus_close(context);
    modbus_free(context);
    if (line_us.empty() || plain_us.empty()) return;
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    tcp_rounds.line_us = median(line_us);
    tcp_rounds.plain_us = median(plain_us);
    state.counters["line_us"] = tcp_rounds.line_us;
    state.counters["plain_us"] = tcp_rounds.plain_us;
    state.counters["ratio"] = tcp_rounds.line_us / tcp_rounds.plain_us;
}

// hr31vnt-host scan of 247 addresses at one line setting; ratio = seconds ÷ (247 × timeout).
void scan_247(benchmark::State& state)
{
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const subprocess::ProcessEnd end =
            fixtures::run(fixtures::our_program({fixtures::host_tool_program(), "--rtu", paced_sim->host_device(),
                                                 "--parity", "E", "scan", "--timeout", std::to_string(scan_timeout_ms)}),
                          120s);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (end.status != 0) {
            state.SkipWithError(("scan ended with " + std::to_string(end.status) + ": " + end.err).c_str());
            return;
        }
    }
    state.counters["seconds"] = seconds;
    state.counters["ratio"] = seconds / (modbus_line::rtu_slaves.highest * scan_timeout_ms / 1000.0);
}

// Iterations() holds for the whole registration: one for each line length.
BENCHMARK(paced_line)->Arg(1)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(paced_line)->Arg(4)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(paced_line)->Arg(16)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(live_units_alone)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// 0: without back-off (asked every round), 1: with (the defaults).
BENCHMARK(line_with_a_dead_unit)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(tcp_line_vs_libmodbus)->Arg(4)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(scan_247)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (const auto missing = fixtures::missing_program("socat", "socat")) {
        std::cerr << *missing << '\n';
        return 1;
    }
    const fixtures::SimulatorOnPty paced({"--parity", "E", "--slaves", "1-16", "--pace", "--static"});
    const fixtures::SimulatorOnTcp tcp({"--slaves", "1-16", "--static"});
    paced_sim = &paced;
    tcp_sim = &tcp;
    if (paced_settings().bits_per_character() != modbus_line::rtu_character_bits) {
        std::cerr << "the paced line's characters are not those the simulator paces at\n";
        return 1;
    }

    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    bench_support::run_benchmarks(reporter);
    if (tcp_rounds.plain_us > 0)
        std::cout << std::fixed << std::setprecision(2) << "median round of 4 units over TCP loopback: "
                  << tcp_rounds.line_us << " us through host and plug-in, " << tcp_rounds.plain_us
                  << " us plain libmodbus, ratio " << tcp_rounds.line_us / tcp_rounds.plain_us << '\n';
    return 0;
}

// The gateway's reload with 32 units on 4 simulated lines over TCP loopback, polled every
// 100 ms, a reload changing two of the lines: the cycles the units of the two it keeps
// lose to a reload (a window of 2 s with a reload in its middle against one without; goal:
// none), the longest stretch a kept unit went without a cycle with a reload and without
// (goal: no longer), and how long a reload takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "gateway.h"
#include "quiet_run.h"
#include "simulated_line.h"
#include "statistics.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int line_count = 4;
constexpr int units_per_line = 8;
constexpr int kept_lines = 2;  // the first two; the others change at every reload
constexpr auto poll_interval = 100ms;
constexpr auto window = 2000ms;
constexpr int pairs = 10;

// Each line at `poll_interval` but the changed ones, at `changed_interval`.
gateway::GatewayConfig site(const std::vector<fixtures::SimulatorOnTcp>& sims,
                            std::chrono::milliseconds changed_interval)
{
    gateway::GatewayConfig config;
    config.listen_port = 0;
    config.plugin = fixtures::plugin_path();
    for (int l = 0; l < line_count; ++l) {
        gateway::LineConfig line = bench_support::simulated_line(sims[static_cast<std::size_t>(l)], l, units_per_line,
                                                                 l < kept_lines ? poll_interval : changed_interval);
        // What a reload compares, as it would the line's text in the file.
        line.source = line.name + " every " + std::to_string(line.poll_interval.count()) + " ms";
        config.lines.push_back(line);
    }
    return config;
}

// The cycles of the kept lines' units, summed.
std::uint64_t kept_cycles(const gateway::Gateway& g)
{
    const auto roster = g.roster();
    std::uint64_t cycles = 0;
    for (int u = 0; u < kept_lines * units_per_line; ++u)
        cycles += roster->snapshot(*roster->find_unit("unit-" + std::to_string(u + 1)))->cycles;
    return cycles;
}

// The longest time the first kept unit went without a new cycle while it was watched,
// sampled every 5 ms.
class Stretch {
public:
    explicit Stretch(const gateway::Gateway& g)
        : thread_([this, &g] {
              std::uint64_t last = 0;
              Clock::time_point since = Clock::now();
              while (!done_) {
                  const auto roster = g.roster();
                  const std::uint64_t cycles = roster->snapshot(*roster->find_unit("unit-1"))->cycles;
                  const auto now = Clock::now();
                  if (cycles != last) {
                      last = cycles;
                      since = now;
                  }
                  longest_ = std::max(longest_.load(), now - since);
                  std::this_thread::sleep_for(5ms);
              }
          })
    {
    }
    ~Stretch()
    {
        done_ = true;
        thread_.join();
    }
    // The longest stretch since the last reset.
    Clock::duration take() { return longest_.exchange(Clock::duration{}); }

private:
    std::atomic<bool> done_{false};
    std::atomic<Clock::duration> longest_{};
    std::thread thread_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pairs of windows, the one without a reload first in every other pair, so that a drift
// of the machine's pace costs both sides alike.
void reload_keeping_2_of_4_lines(benchmark::State& state)
{
    std::vector<fixtures::SimulatorOnTcp> sims;
    for (int l = 0; l < line_count; ++l) sims.emplace_back(std::vector<std::string>{"--slaves", "1-8", "--static"});
    gateway::Gateway g(site(sims, poll_interval));
    g.start();
    std::this_thread::sleep_for(1000ms);
    for (auto _ : state) {
        Stretch stretch(g);
        std::vector<double> lost;  // cycles per kept unit, one figure a pair
        std::vector<double> quiet_stretch_ms, reload_stretch_ms, reload_ms;
        bool changed = false;
        for (int pair = 0; pair < pairs; ++pair) {
            double quiet = 0;
            double reloaded = 0;
            for (const bool with_reload : {pair % 2 == 1, pair % 2 == 0}) {
                stretch.take();
                const std::uint64_t before = kept_cycles(g);
                const auto start = Clock::now();
                std::this_thread::sleep_until(start + window / 2);
                if (with_reload) {
                    changed = !changed;
                    const auto reload_start = Clock::now();
                    const auto changes = g.reload(site(sims, changed ? 2 * poll_interval : poll_interval));
                    reload_ms.push_back(ms(Clock::now() - reload_start));
                    if (changes.lines_kept.size() != static_cast<std::size_t>(kept_lines)) {
                        state.SkipWithError("the reload did not keep the lines it should");
                        return;
                    }
                }
                std::this_thread::sleep_until(start + window);
                const double cycles = static_cast<double>(kept_cycles(g) - before) / (kept_lines * units_per_line);
                (with_reload ? reloaded : quiet) = cycles;
                (with_reload ? reload_stretch_ms : quiet_stretch_ms).push_back(ms(stretch.take()));
            }
            lost.push_back(quiet - reloaded);
        }
        std::sort(reload_ms.begin(), reload_ms.end());
        state.counters["lost_cycles_per_unit"] = bench_support::mean(lost);
        state.counters["lost_standard_error"] =
            bench_support::standard_deviation(lost) / std::sqrt(static_cast<double>(lost.size()));
        state.counters["stretch_ms_reload"] = *std::max_element(reload_stretch_ms.begin(), reload_stretch_ms.end());
        state.counters["stretch_ms_quiet"] = *std::max_element(quiet_stretch_ms.begin(), quiet_stretch_ms.end());
        state.counters["reload_ms_median"] = reload_ms[reload_ms.size() / 2];
    }
    g.stop();
}

BENCHMARK(reload_keeping_2_of_4_lines)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    bench_support::run_benchmarks(reporter);
    return 0;
}

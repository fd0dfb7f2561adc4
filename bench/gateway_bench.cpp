// The gateway with 32 units on 4 simulated lines over TCP loopback: /metrics and
// /api/units latency (median, p99), memory per unit, and the polling rate with and
// without 100 HTTP requests per second alongside (goal: ratio >= 0.98), with the lines
// polled back to back (the rate the machine allows) and at a set pace.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "config.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "gateway.h"
#include "api/http_api.h"
#include "http/server.h"
#include "process_figures.h"
#include "simulated_line.h"
#include "statistics.h"

namespace {

using bench_support::mean;
using bench_support::standard_deviation;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int line_count = 4;
constexpr int units_per_line = 8;

std::uint64_t total_cycles(gateway::Gateway& g)
{
    std::uint64_t cycles = 0;
    for (std::size_t u = 0; u < g.units().size(); ++u) cycles += g.snapshot(u)->cycles;
    return cycles;
}

// Units whose latest cycle completed.
std::size_t units_polled(gateway::Gateway& g)
{
    std::size_t polled = 0;
    for (std::size_t u = 0; u < g.units().size(); ++u) polled += g.snapshot(u)->last_completed;
    return polled;
}

double cycles_per_second(gateway::Gateway& g, std::chrono::milliseconds over)
{
    const std::uint64_t before = total_cycles(g);
    const auto start = Clock::now();
    std::this_thread::sleep_for(over);
    const std::uint64_t after = total_cycles(g);
    return static_cast<double>(after - before) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
    double median_ms;
    double p99_ms;
};

Latency latency(httplib::Client& client, const char* path, int requests)
{
    std::vector<double> ms;
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        const auto res = client.Get(path);
        if (!res || res->status != 200) throw std::runtime_error(std::string("GET ") + path + " failed");
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The service on the configured lines with its HTTP API on a port of its own.
struct Service {
    explicit Service(const gateway::GatewayConfig& config)
        : gateway(config), server(config.http, std::nullopt), api(gateway, {})
    {
        api.install(server);
        port = server.listen("127.0.0.1", 0);
        server.start();
        gateway.start();
    }
    ~Service()
    {
        gateway.stop();
        server.stop();
    }
    gateway::Gateway gateway;
    gateway::HttpServer server;
    gateway::HttpApi api;
    int port = 0;
};

struct Rates {
    double quiet = 0;   // cycles a second, no requests
    double loaded = 0;  // cycles a second, 100 requests a second alongside
    double standard_error = 0;  // of the ratio
};

// 100 requests a second, taking turns through `paths`, while `loading` is set: each on a
// connection of its own, or all on one kept alive (as Prometheus and browsers do).
class Load {
public:
    Load(int port, std::vector<std::string> paths, bool keep_alive)
        : thread_([this, port, paths, keep_alive] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(keep_alive);
        auto next = Clock::now();
        for (std::size_t i = 0; !done_; ++i) {
            if (loading) client.Get(paths[i % paths.size()]);
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    })
    {
    }
    ~Load()
    {
        done_ = true;
        thread_.join();
    }
    std::atomic<bool> loading{false};

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Pairs of windows, the quiet one first in every other pair, so that a drift of the rate
// over the run costs both sides alike. The rate of a line polled back to back moves by
// several per cent from one window to the next whatever else happens, so the figure is
// the ratio of the mean rates, with the standard error of the pairs' ratios.
Rates polling_rates(Service& s, const std::vector<std::string>& paths, bool keep_alive,
                    int pairs, std::chrono::milliseconds window)
{
    Load load(s.port, paths, keep_alive);
    std::vector<double> quiet;
    std::vector<double> loaded;
    for (int pair = 0; pair < pairs; ++pair)
        for (const bool with_load : {pair % 2 == 1, pair % 2 == 0}) {
            load.loading = with_load;
            (with_load ? loaded : quiet).push_back(cycles_per_second(s.gateway, window));
        }
    Rates rates{mean(quiet), mean(loaded), 0};
    if (pairs > 1) {
        std::vector<double> ratios;
        for (int pair = 0; pair < pairs; ++pair) ratios.push_back(loaded[pair] / quiet[pair]);
        rates.standard_error = standard_deviation(ratios) / std::sqrt(static_cast<double>(pairs));
    }
    return rates;
}

void print_rates(FILE* out, const char* what, const Rates& r)
{
    std::fprintf(out, "  %s: %.0f cycles/s alone, %.0f with 100 requests/s: ratio %.3f", what,
                 r.quiet, r.loaded, r.loaded / r.quiet);
    if (r.standard_error > 0) std::fprintf(out, " (standard error %.3f)", r.standard_error);
    std::fprintf(out, "\n");
}

// Fails at the first request that fails, or when the units are not polled: figures of a
// gateway that does not work measure nothing.
void measure(FILE* out)
{
    std::vector<fixtures::SimulatorOnTcp> sims;
    gateway::GatewayConfig config;
    config.listen_port = 0;
    config.plugin = fixtures::plugin_path();
    for (int l = 0; l < line_count; ++l) {
        sims.emplace_back(std::vector<std::string>{"--slaves", "1-8", "--static"});
        // Back to back: the rate the machine allows.
        config.lines.push_back(bench_support::simulated_line(sims.back(), l, units_per_line, 0ms));
    }

    std::fprintf(out, "gateway, %d units on %d TCP loopback lines\n", line_count * units_per_line,
                 line_count);
    double back_to_back = 0;
    {
        const long rss_before = bench_support::rss_kib();
        Service s(config);
        std::this_thread::sleep_for(1000ms);
        const long rss_after = bench_support::rss_kib();
        if (units_polled(s.gateway) != s.gateway.units().size())
            throw std::runtime_error("not every unit completed its cycle");

        const std::vector<std::string> api_paths{"/metrics", "/api/units"};
        const Rates api = polling_rates(s, api_paths, false, 40, 250ms);
        back_to_back = api.quiet;
        const Rates api_kept = polling_rates(s, api_paths, true, 40, 250ms);
        const Rates trivial = polling_rates(s, {"/healthz"}, false, 40, 250ms);
        const Rates trivial_kept = polling_rates(s, {"/healthz"}, true, 40, 250ms);
        httplib::Client client("127.0.0.1", s.port);
        const Latency metrics = latency(client, "/metrics", 300);
        const Latency units = latency(client, "/api/units", 300);

        std::fprintf(out, "  /metrics    median %.2f ms, p99 %.2f ms\n", metrics.median_ms, metrics.p99_ms);
        std::fprintf(out, "  /api/units  median %.2f ms, p99 %.2f ms\n", units.median_ms, units.p99_ms);
        std::fprintf(out, "  memory      %.1f KiB per unit (RSS growth to 1 s after start / units)\n",
                     static_cast<double>(rss_after - rss_before) / (line_count * units_per_line));
        std::fprintf(out, " polling back to back, means of 40 windows of 0.25 s each, in turns:\n");
        print_rates(out, " with /metrics and /api/units in turns", api);
        print_rates(out, " the same on one kept-alive connection", api_kept);
        print_rates(out, " with /healthz, what any 100 requests/s cost", trivial);
        print_rates(out, " with /healthz on one kept-alive connection", trivial_kept);
    }
    {
        // Lines at a set pace, a round of 8 units every 10 ms (a hundred times the default
        // configuration's rate), with time to spare: the rate stays the configured one
        // unless the requests hold a line up or slow its cycles past the pace.
        for (auto& line : config.lines) line.poll_interval = 10ms;
        Service s(config);
        std::this_thread::sleep_for(500ms);
        const Rates paced = polling_rates(s, {"/metrics", "/api/units"}, false, 1, 10000ms);
        std::fprintf(out,
                     " polling at a round every 10 ms (lines busy %.0f%% of the time), 10 s alone then "
                     "10 s loaded:\n",
                     100.0 * paced.quiet / back_to_back);
        print_rates(out, " with /metrics and /api/units in turns", paced);
    }
    std::fprintf(out, "  (goal: ratio >= 0.98)\n");
}

}  // namespace

int main()
{
    // The plug-in prints a few lines for every request: out of the way of the figures.
    std::fflush(stdout);
    const int results = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    FILE* out = ::fdopen(results, "w");
    try {
        measure(out);
    } catch (const std::exception& e) {
        std::fflush(out);
        std::fprintf(stderr, "gateway_bench: %s\n", e.what());
        return 1;
    }
    std::fflush(out);
    return 0;
}

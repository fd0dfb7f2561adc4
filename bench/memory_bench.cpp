// hr31vnt-gateway, the program, polling 32 units on 4 lines of hr31vnt-sim over TCP
// loopback back to back for an hour (or as long as asked), its history on and HTTP
// requests alongside: its resident memory every minute, and whether the last half of the
// run stays within 5 % (highest over lowest). Memory that creeps on a controller running
// for months shows here long before it runs out. Any error ends the run: the gateway or
// a simulator ending, a request failing, a cycle failing, the gateway not ending cleanly
// when stopped (which, built with the address sanitizer, is also how a leak shows).
//
//   memory_bench [--minutes N] [--requests-per-second R]
//   (or HR31VNT_BENCH_MINUTES=N; default 60 minutes, 20 requests a second)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "fixtures/files.h"
#include "fixtures/gateway_process.h"
#include "fixtures/prometheus_text.h"
#include "fixtures/simulator.h"
#include "gateway_lines.h"
#include "process_figures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int line_count = 4;
constexpr int units_per_line = 8;
constexpr int default_minutes = 60;
constexpr int default_requests_per_second = 20;
constexpr double flat_within = 0.05;

struct Settings {
    int minutes = default_minutes;
    int requests_per_second = default_requests_per_second;
};

int whole_number(const std::string& text, const char* what, int lowest)
{
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value < lowest)
        throw std::invalid_argument(std::string(what) + " must be a whole number from " +
                                    std::to_string(lowest) + ", not \"" + text + "\"");
    return value;
}

Settings read_settings(int argc, char** argv)
{
    Settings settings;
    // At least two minutes: a half of the run to judge.
    if (const char* minutes = std::getenv("HR31VNT_BENCH_MINUTES"))
        settings.minutes = whole_number(minutes, "HR31VNT_BENCH_MINUTES", 2);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) throw std::invalid_argument("usage: memory_bench [--minutes N] "
                                                       "[--requests-per-second R]");
        if (arg == "--minutes")
            settings.minutes = whole_number(argv[++i], "--minutes", 2);
        else if (arg == "--requests-per-second")
            settings.requests_per_second = whole_number(argv[++i], "--requests-per-second", 0);
        else
            throw std::invalid_argument("unknown option " + arg);
    }
    return settings;
}

std::string unit_name(int n) { return "unit-" + std::to_string(n); }

struct Counts {
    double cycles = 0;
    double failed = 0;
};

Counts counts(httplib::Client& client)
{
    const auto res = client.Get("/metrics");
    if (!res || res->status != 200) throw std::runtime_error("GET /metrics failed");
    return {fixtures::series_sum(res->body, "hr31vnt_cycles_total"),
            fixtures::series_sum(res->body, "hr31vnt_failed_cycles_total")};
}

// What a page, a scraper and a user ask for, in turns.
std::vector<std::string> request_paths()
{
    std::vector<std::string> paths{"/api/units", "/metrics", "/healthz"};
    for (int u = 1; u <= line_count * units_per_line; ++u) {
        paths.push_back("/api/units/" + unit_name(u));
        paths.push_back("/api/units/" + unit_name(u) + "/trend");
    }
    return paths;
}

int measure(const Settings& settings, subprocess::ChildProcess& gateway, int port, FILE* out);

int run(const Settings& settings, FILE* out)
{
    std::vector<fixtures::SimulatorOnTcp> sims;
    for (int l = 0; l < line_count; ++l)
        sims.emplace_back(std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line)});
    fixtures::TempDir dir;
    // 4 lines of 8 units, each line one simulator, back to back. Its log to a file, which
    // no full pipe can hold up; shown when the run fails.
    fixtures::GatewayStart start;
    start.log_file = dir.file("gateway.log");
    fixtures::GatewayProcess gateway(
        dir, R"("history_folder":")" + dir.file("history") + R"(",)" + bench_support::lines_config(sims, units_per_line, 0),
        start);
    try {
        return measure(settings, gateway.process(), gateway.port(), out);
    } catch (const std::exception&) {
        std::fflush(out);
        std::fprintf(stderr, "memory_bench: the gateway's log:\n%s", gateway.log().c_str());
        throw;
    }
}

int measure(const Settings& settings, subprocess::ChildProcess& gateway, int port, FILE* out)
{
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);

    std::fprintf(out,
                 "memory_bench: hr31vnt-gateway, %d units on %d TCP loopback lines back to back, "
                 "history on, %d requests/s, %d minutes\n",
                 line_count * units_per_line, line_count, settings.requests_per_second,
                 settings.minutes);
    std::fprintf(out, "  minute   RSS MiB   cycles/s\n");
    const std::vector<std::string> paths = request_paths();
    const auto start = Clock::now();
    auto next_request = start;
    std::size_t requests = 0;
    Counts before = counts(client);
    auto minute_began = start;
    std::vector<double> rss_mib;
    for (int minute = 1; minute <= settings.minutes; ++minute) {
        const auto minute_ends = start + std::chrono::minutes(minute);
        while (Clock::now() < minute_ends) {
            if (settings.requests_per_second > 0) {
                const auto res = client.Get(paths[requests++ % paths.size()]);
                if (!res || res->status != 200)
                    throw std::runtime_error("GET " + paths[(requests - 1) % paths.size()] + " failed");
                next_request += std::chrono::microseconds(1'000'000 / settings.requests_per_second);
                std::this_thread::sleep_until(std::min(next_request, minute_ends));
            } else {
                std::this_thread::sleep_until(minute_ends);
            }
            if (!gateway.running()) throw std::runtime_error("the gateway ended");
        }
        const Counts now = counts(client);
        if (now.failed > 0)
            throw std::runtime_error(std::to_string(static_cast<long long>(now.failed)) +
                                     " cycles failed");
        const double seconds = std::chrono::duration<double>(Clock::now() - minute_began).count();
        rss_mib.push_back(static_cast<double>(bench_support::rss_kib(gateway.pid())) / 1024);
        std::fprintf(out, "  %6d   %7.1f   %8.0f\n", minute, rss_mib.back(),
                     (now.cycles - before.cycles) / seconds);
        std::fflush(out);
        before = now;
        minute_began = Clock::now();
    }
    // A clean end, which under the address sanitizer also says that nothing leaked.
    const int status = gateway.stop(10s);
    if (status != 0) throw std::runtime_error("the gateway ended with status " + std::to_string(status));

    // The last half: from the sample at its start to the end.
    const std::size_t first = rss_mib.size() / 2 - 1;
    const auto [low, high] = std::minmax_element(rss_mib.begin() + static_cast<long>(first), rss_mib.end());
    const double spread = *high / *low - 1;
    const bool flat = spread <= flat_within;
    std::fprintf(out,
                 "  last half (minutes %zu to %zu): RSS %.1f to %.1f MiB, highest %.1f %% over "
                 "lowest: %s within %.0f %%\n",
                 first + 1, rss_mib.size(), *low, *high, 100 * spread, flat ? "flat" : "NOT flat",
                 100 * flat_within);
    // The drift beneath the minute-to-minute swing (an answer or a scrape in flight): the
    // mean of the last half's last tenth over that of its first.
    const std::size_t tenth = std::max<std::size_t>(1, (rss_mib.size() - first) / 10);
    const auto mean = [](auto from, auto to) { return std::accumulate(from, to, 0.0) / static_cast<double>(to - from); };
    const double began = mean(rss_mib.begin() + static_cast<long>(first), rss_mib.begin() + static_cast<long>(first + tenth));
    const double ended = mean(rss_mib.end() - static_cast<long>(tenth), rss_mib.end());
    std::fprintf(out, "  drift over the last half (mean of its last %zu minutes over its first %zu): %+.1f %%\n", tenth,
                 tenth, 100 * (ended / began - 1));
    return flat ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Settings settings = read_settings(argc, argv);
        return run(settings, stdout);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "memory_bench: %s\n", e.what());
        return 1;
    }
}

// The gateway with 32 units on 4 simulated lines over TCP loopback: /metrics and
// /api/units latency (median, p99), memory per unit, and the polling rate with and
// without 100 HTTP requests per second alongside (goal: ratio >= 0.98).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "config.h"
#include "gateway.h"
#include "http_api.h"
#include "standin/child_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int line_count = 4;
constexpr int units_per_line = 8;

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

std::uint64_t total_cycles(gateway::Gateway& g)
{
    std::uint64_t cycles = 0;
    for (std::size_t u = 0; u < g.units().size(); ++u) cycles += g.snapshot(u)->cycles;
    return cycles;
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
        if (!res || res->status != 200) std::fprintf(stderr, "GET %s failed\n", path);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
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

    std::vector<standin::ChildProcess> sims;
    gateway::GatewayConfig config;
    config.listen_port = 0;
    config.plugin = HR31VNT_PLUGIN_PATH;
    for (int l = 0; l < line_count; ++l) {
        standin::ProcessOptions watched;
        watched.capture_stdout = true;
        sims.emplace_back(std::vector<std::string>{HR31VNT_SIMULATOR, "--tcp", "127.0.0.1:0",
                                                   "--slaves", "1-8", "--static"},
                          watched);
        const auto ready = sims.back().read_line(10000ms);
        if (!ready) return 1;
        gateway::LineConfig line;
        line.name = "line-" + std::to_string(l + 1);
        line.link.transport = standin::LinkSettings::Transport::tcp;
        line.link.host = "127.0.0.1";
        line.link.port = std::stoi(ready->substr(ready->rfind(' ') + 1));
        line.poll_interval = 0ms;  // back to back: the rate the machine allows
        for (int u = 0; u < units_per_line; ++u) {
            gateway::UnitConfig unit;
            unit.name = "unit-" + std::to_string(l * units_per_line + u + 1);
            unit.slave = u + 1;
            unit.device_id = static_cast<unsigned>(l * units_per_line + u + 1);
            unit.plugin_config["appSetting"]["b_mode"] = 1;
            unit.plugin_config["modbus"]["slave"] = unit.slave;
            line.units.push_back(unit);
        }
        config.lines.push_back(line);
    }

    const long rss_before = rss_kib();
    gateway::Gateway service(config);
    gateway::ApiSettings settings;
    gateway::HttpApi api(service, settings);
    httplib::Server server;
    api.install(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread http([&] { server.listen_after_bind(); });
    service.start();
    std::this_thread::sleep_for(1000ms);
    const long rss_after = rss_kib();

    const double quiet = cycles_per_second(service, 4000ms);
    std::atomic<bool> loading{true};
    std::thread load([&] {
        httplib::Client client("127.0.0.1", port);
        auto next = Clock::now();
        for (int i = 0; loading; ++i) {
            client.Get(i % 2 ? "/metrics" : "/api/units");
            next += 10ms;  // 100 requests a second
            std::this_thread::sleep_until(next);
        }
    });
    const double loaded = cycles_per_second(service, 4000ms);
    loading = false;
    load.join();

    httplib::Client client("127.0.0.1", port);
    const Latency metrics = latency(client, "/metrics", 300);
    const Latency units = latency(client, "/api/units", 300);

    std::fprintf(out, "gateway, %d units on %d TCP loopback lines\n", line_count * units_per_line,
                 line_count);
    std::fprintf(out, "  /metrics    median %.2f ms, p99 %.2f ms\n", metrics.median_ms, metrics.p99_ms);
    std::fprintf(out, "  /api/units  median %.2f ms, p99 %.2f ms\n", units.median_ms, units.p99_ms);
    std::fprintf(out, "  memory      %.1f KiB per unit (RSS growth to 1 s after start / units)\n",
                 static_cast<double>(rss_after - rss_before) / (line_count * units_per_line));
    std::fprintf(out, "  polling     %.0f cycles/s alone, %.0f with 100 requests/s: ratio %.3f (goal >= 0.98)\n",
                 quiet, loaded, loaded / quiet);
    std::fflush(out);

    service.stop();
    server.stop();
    http.join();
    return 0;
}

// The gateway's doors under hostile clients: the program hr31vnt-gateway, under the 1,024
// open files that systemd gives the packaged service, polling 8 units on 2 paced 9600-baud
// lines of hr31vnt-sim over TCP loopback.
//   hostile/0, hostile/1: /healthz latency for a client that connects for each request, a
//     setpoint's time to its verdict, and the gateway's RSS, threads and open files, alone
//     and with 1,000 idle connections and 50 slowloris clients (a request line, then a
//     header byte every 2 s) held open, each connected again a second after the gateway
//     closes it (goals: p99 <= 50 ms; every verdict within a poll cycle, the line's round
//     of a second, + 100 ms). A write waits for the unit's turn in progress and is read
//     back by a cycle of its own: about two units' cycles (cycle_ms) alone.
//   kept_alive/1: requests on one kept-alive connection (goal: p50 <= 2 ms).
//   kept_alive/64: requests a second over 64 kept-alive connections (goal: >= 5,000).
//   polling_ratio: the polling rate of the same units polled back to back, with 100
//     requests a second and without (goal: ratio >= 0.98). The rate moves by several per
//     cent from one window to the next on a busy machine: 100 pairs bring the standard
//     error of the ratio to about 0.01.
// Any failure (a refused connection, a request not answered 200, a write not confirmed, a
// failed polling cycle) ends the benchmark with its error.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/gateway_process.h"
#include "fixtures/programs.h"
#include "fixtures/prometheus_text.h"
#include "fixtures/raw_http.h"
#include "fixtures/simulator.h"
#include "gateway_lines.h"
#include "process_figures.h"
#include "quiet_run.h"
#include "subprocess/helpers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using subprocess::connect_from;

constexpr int line_count = 2;
constexpr int units_per_line = 4;
constexpr int poll_interval_ms = 1000;
// What systemd gives a service that sets no LimitNOFILE of its own.
constexpr rlim_t service_open_files = 1024;

// Hostile clients of one kind, from loopback addresses of their own (NETWORK.1 on), 25
// connections each: under the gateway's bound per client address, so that the bound in
// all is what they meet.
struct Crowd {
    int connections;
    int addresses;
    const char* network;
    bool slow;  // slowloris: a request line, then a header byte every `drip`
};
constexpr Crowd idle_crowd{1000, 40, "127.0.1.", false};
constexpr Crowd slowloris_crowd{50, 2, "127.0.2.", true};
constexpr auto drip = 2s;
constexpr auto reconnect_after = 1s;

// Past the gateway's idle and request timeouts (10 s), so that its closing of idle and
// slow connections falls in the window.
constexpr int healthz_requests = 600;
constexpr auto healthz_every = 20ms;
constexpr int setpoints = 16;

// What a figure should be, as its label says it ("p99 <= 50 ms: met").
struct Goal {
    const char* what;
    const char* relation;  // "<=" or ">="
    double target;
    const char* unit;
};
constexpr Goal healthz_p99_goal{"p99", "<=", 50, " ms"};
// Within a poll cycle, the line's round, and a margin.
constexpr Goal verdict_goal{"verdict", "<=", poll_interval_ms + 100, " ms"};
constexpr Goal kept_alive_p50_goal{"p50", "<=", 2, " ms"};
constexpr Goal requests_per_second_goal{"requests/s", ">=", 5000, ""};
constexpr Goal polling_ratio_goal{"ratio", ">=", 0.98, ""};

const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
const char* const token = "bench-token";  // the setpoints'


double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sends `request` on `client` and reads the whole answer. Throws when none comes.
fixtures::RawResponse ask(fixtures::RawClient& client, const std::string& request)
{
    client.send(request);
    const std::optional<fixtures::RawResponse> answer = client.response();
    if (!answer) throw std::runtime_error("the gateway gave no answer");
    return *answer;
}

// GET `path` on a connection of its own; its body. Throws unless it is answered 200.
std::string get(int port, const std::string& path)
{
    fixtures::RawClient client(port);
    const fixtures::RawResponse answer = ask(client, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    if (answer.status != 200) throw std::runtime_error("GET " + path + " answered " + std::to_string(answer.status));
    return answer.body;
}

struct Spread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Spread spread_of(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

// /healthz, each on a connection of its own, as a client that comes now and then does.
Spread healthz_latency(int port)
{
    std::vector<double> ms;
    auto next = Clock::now();
    for (int i = 0; i < healthz_requests; ++i) {
        const auto start = Clock::now();
        get(port, "/healthz");
        ms.push_back(ms_since(start));
        next += healthz_every;
        std::this_thread::sleep_until(next);
    }
    return spread_of(ms);
}

// Setpoints to each unit in turn, the next once the last has its verdict; each must be
// confirmed.
Spread verdict_times(int port)
{
    std::vector<double> ms;
    for (int i = 0; i < setpoints; ++i) {
        const std::string body = std::string(R"({"degrees":)") + (i % 2 ? "23" : "22") + "}";
        const std::string request = "POST /api/units/unit-" + std::to_string(i % (line_count * units_per_line) + 1) +
                                    "/setpoint HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
                                    token + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto start = Clock::now();
        fixtures::RawClient client(port);
        const fixtures::RawResponse answer = ask(client, request);
        if (answer.status != 200 || answer.body.find(R"("verdict":"confirmed")") == std::string::npos)
            throw std::runtime_error("a setpoint was not confirmed: " + std::to_string(answer.status) + " " +
                                     answer.body);
        ms.push_back(ms_since(start));
    }
    return spread_of(ms);
}

// What /metrics counts over the units.
struct Polling {
    double completed = 0;
    double failed = 0;
    double cycle_seconds = 0;  // of every cycle, in all
    double cycles = 0;         // that cycle_seconds counts
};

Polling polling(int port)
{
    const std::string text = get(port, "/metrics");
    return {fixtures::series_sum(text, "hr31vnt_completed_cycles_total"),
            fixtures::series_sum(text, "hr31vnt_failed_cycles_total"),
            fixtures::series_sum(text, "hr31vnt_cycle_duration_seconds_sum"),
            fixtures::series_sum(text, "hr31vnt_cycle_duration_seconds_count")};
}

// The most the process held of resident memory, threads and open files while it was
// watched, sampled every 50 ms.
class Watch {
public:
    explicit Watch(pid_t pid) : pid_(pid), thread_([this] {
        while (!done_) {
            sample();
            std::this_thread::sleep_for(50ms);
        }
    })
    {
    }
    ~Watch() { stop(); }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        sample();
    }
    long rss_kib = 0;
    long threads = 0;
    long open_files = 0;

private:
    void sample()
    {
        rss_kib = std::max(rss_kib, bench_support::rss_kib(pid_));
        threads = std::max(threads, bench_support::threads_of(pid_));
        open_files = std::max(open_files, bench_support::open_files(pid_));
    }
    const pid_t pid_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The idle and the slowloris crowds, each client connected again `reconnect_after` the
// gateway closes it.
class Hostiles {
public:
    explicit Hostiles(int port) : port_(port)
    {
        for (const Crowd& crowd : {idle_crowd, slowloris_crowd})
            for (int i = 0; i < crowd.connections; ++i)
                clients_.push_back({crowd.network + std::to_string(i % crowd.addresses + 1), crowd.slow});
        for (Client& c : clients_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Hostiles()
    {
        done_ = true;
        thread_.join();
        for (Client& c : clients_)
            if (c.fd >= 0) ::close(c.fd);
    }
    // Connections made again after the gateway closed them.
    std::uint64_t reconnects() const { return reconnects_; }
    // Now held open.
    std::size_t open_now() const { return open_; }

private:
    struct Client {
        std::string from;
        bool slow;
        int fd = -1;
        Clock::time_point closed{};
    };

    void open(Client& c)
    {
        c.fd = connect_from(c.from, port_);
        if (c.fd >= 0 && c.slow) ::send(c.fd, "GET /healthz HTTP/1.1\r\nHost: bench\r\n", 36, MSG_NOSIGNAL);
        if (c.fd < 0) c.closed = Clock::now();
    }

    void run()
    {
        auto next_drip = Clock::now() + drip;
        std::vector<pollfd> ready;
        while (!done_) {
            ready.clear();
            for (const Client& c : clients_) ready.push_back({c.fd, POLLIN, 0});
            ::poll(ready.data(), ready.size(), 100);
            const auto now = Clock::now();
            std::size_t held = 0;
            for (std::size_t i = 0; i < clients_.size(); ++i) {
                Client& c = clients_[i];
                if (c.fd >= 0 && (ready[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char bytes[4096];
                    if (::recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT) <= 0) {
                        ::close(c.fd);
                        c.fd = -1;
                        c.closed = now;
                    }
                }
                if (c.fd < 0 && now - c.closed >= reconnect_after) {
                    open(c);
                    ++reconnects_;
                }
                held += c.fd >= 0;
            }
            open_ = held;
            if (now >= next_drip) {
                for (const Client& c : clients_)
                    if (c.fd >= 0 && c.slow) ::send(c.fd, "X", 1, MSG_NOSIGNAL);
                next_drip += drip;
            }
        }
    }

    const int port_;
    std::vector<Client> clients_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> reconnects_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

// While it lives, this process, and what it starts meanwhile, may open `files` at most
// (or as many as its hard limit allows, when that is fewer).
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t files)
    {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit limited = before_;
        limited.rlim_cur = std::min(before_.rlim_max, files);
        ::setrlimit(RLIMIT_NOFILE, &limited);
    }
    ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    OpenFilesLimit(const OpenFilesLimit&) = delete;
    OpenFilesLimit& operator=(const OpenFilesLimit&) = delete;

private:
    rlimit before_{};
};

// hr31vnt-gateway on `sims`, its units polled every `interval_ms` (0: back to back), as
// the packaged service runs: under its open-files limit, whatever this process allows
// itself. Its configuration, token and log in a folder of its own.
class Gateway {
public:
    Gateway(const std::vector<fixtures::SimulatorOnTcp>& sims, int interval_ms)
    {
        fixtures::write_file(dir_.file("token"), std::string(token) + "\n");
        fixtures::GatewayStart start;
        start.log_file = dir_.file("gateway.log");
        const std::string config = R"("token_file":")" + dir_.file("token") + R"(","plugin":")" +
                                   fixtures::plugin_path() + R"(",)" +
                                   bench_support::lines_config(sims, units_per_line, interval_ms);
        {
            const OpenFilesLimit as_the_service(service_open_files);
            process_ = std::make_unique<fixtures::GatewayProcess>(dir_, config, start);
        }
        // Every unit polled, and the first documents made, before anything is measured.
        std::this_thread::sleep_for(3s);
    }

    int port() const { return process_->port(); }
    pid_t pid() const { return process_->pid(); }

private:
    fixtures::TempDir dir_;
    std::unique_ptr<fixtures::GatewayProcess> process_;
};

// The units on paced lines, each round a second apart, and their gateway: what hostile/N
// and kept_alive/N measure, started once.
struct Site {
    std::vector<fixtures::SimulatorOnTcp> sims;
    std::unique_ptr<Gateway> gateway;
};
Site* site = nullptr;

// "WHAT <= TARGET UNIT: met" (or "MISSED") for `figure`, for its label.
std::string judged(const Goal& goal, double figure)
{
    const bool below = std::string(goal.relation) == "<=";
    char text[120];
    std::snprintf(text, sizeof text, "%s %s %g%s: %s", goal.what, goal.relation, goal.target, goal.unit,
                  (below ? figure <= goal.target : figure >= goal.target) ? "met" : "MISSED");
    return text;
}

// range(0): 0 alone, 1 with the hostile clients held open.
void hostile(benchmark::State& state)
{
    const bool hostile_clients = state.range(0) == 1;
    const int port = site->gateway->port();
    for (auto _ : state) {
        try {
            const Polling before = polling(port);
            Watch watch(site->gateway->pid());
            std::unique_ptr<Hostiles> hostiles;
            if (hostile_clients) {
                hostiles = std::make_unique<Hostiles>(port);
                std::this_thread::sleep_for(2s);
            }
            const Spread health = healthz_latency(port);
            const Spread verdict = verdict_times(port);
            const std::uint64_t reconnects = hostiles ? hostiles->reconnects() : 0;
            const std::size_t held = hostiles ? hostiles->open_now() : 0;
            hostiles.reset();
            watch.stop();
            const Polling after = polling(port);
            if (after.failed > before.failed) {
                state.SkipWithError((std::to_string(static_cast<long long>(after.failed - before.failed)) +
                                     " polling cycles failed")
                                        .c_str());
                break;
            }
            const double cycle_ms = 1000 * (after.cycle_seconds - before.cycle_seconds) / (after.cycles - before.cycles);
            state.counters["healthz_p50_ms"] = health.p50;
            state.counters["healthz_p99_ms"] = health.p99;
            state.counters["healthz_max_ms"] = health.max;
            state.counters["verdict_p50_ms"] = verdict.p50;
            state.counters["verdict_max_ms"] = verdict.max;
            state.counters["cycle_ms"] = cycle_ms;
            state.counters["rss_mib"] = static_cast<double>(watch.rss_kib) / 1024;
            state.counters["threads"] = static_cast<double>(watch.threads);
            state.counters["open_files"] = static_cast<double>(watch.open_files);
            if (hostile_clients) {
                state.counters["hostile_held"] = static_cast<double>(held);
                state.counters["hostile_reconnects"] = static_cast<double>(reconnects);
            }
            state.SetLabel(judged(healthz_p99_goal, health.p99) + ", " + judged(verdict_goal, verdict.max));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// Requests a second over `connections` kept-alive connections, each asking as soon as it
// has its answer.
double requests_per_second(int port, int connections, std::chrono::milliseconds over)
{
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
        clients.emplace_back([&] {
            std::optional<fixtures::RawClient> client;
            try {
                client.emplace(port);
            } catch (const std::runtime_error&) {
                failed = true;
            }
            ++ready;
            if (!client) return;
            while (!go) std::this_thread::yield();
            try {
                while (!stop) {
                    if (ask(*client, healthz).status != 200) throw std::runtime_error("");
                    ++answered;
                }
            } catch (const std::runtime_error&) {
                failed = true;
            }
        });
    while (ready < connections) std::this_thread::sleep_for(10ms);
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(over);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto count = answered.load();
    stop = true;
    for (std::thread& t : clients) t.join();
    if (failed) throw std::runtime_error("a kept-alive connection failed or was closed");
    return static_cast<double>(count) / seconds;
}

// range(0): the kept-alive connections; 1 measures latency, more the requests a second.
void kept_alive(benchmark::State& state)
{
    const int connections = static_cast<int>(state.range(0));
    const int port = site->gateway->port();
    for (auto _ : state) {
        try {
            if (connections > 1) {
                const double rate = requests_per_second(port, connections, 3000ms);
                state.counters["requests_per_s"] = rate;
                state.SetLabel(judged(requests_per_second_goal, rate));
                continue;
            }
            fixtures::RawClient client(port);
            std::vector<double> ms;
            for (int i = 0; i < 2000; ++i) {
                const auto start = Clock::now();
                if (ask(client, healthz).status != 200) throw std::runtime_error("/healthz failed");
                ms.push_back(ms_since(start));
            }
            const Spread kept = spread_of(ms);
            state.counters["healthz_p50_ms"] = kept.p50;
            state.counters["healthz_p99_ms"] = kept.p99;
            state.SetLabel(judged(kept_alive_p50_goal, kept.p50));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// 100 requests a second, each on a connection of its own, in turns through what a page
// and a scraper ask for, while `loading` is set. A request that fails stops it, and
// failed() says so.
class Load {
public:
    explicit Load(int port) : thread_([this, port] {
        const char* const paths[] = {"/api/units", "/metrics", "/healthz", "/api/units/unit-1"};
        auto next = Clock::now();
        for (std::size_t i = 0; !done_ && !failed_; ++i) {
            try {
                if (loading) get(port, paths[i % std::size(paths)]);
            } catch (const std::exception&) {
                failed_ = true;
            }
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
    bool failed() const { return failed_; }
    std::atomic<bool> loading{false};

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// The units polled back to back (the rate the machine allows) by a gateway of their own,
// in pairs of windows with and without the load, the quiet one first in every other pair
// so that a drift of the rate costs both sides alike. The figure is the ratio of the mean
// rates, with the standard error of the pairs' ratios.
void polling_ratio(benchmark::State& state)
{
    constexpr int pairs = 100;
    constexpr auto window = 500ms;
    for (auto _ : state) {
        try {
            std::vector<fixtures::SimulatorOnTcp> sims;
            for (int l = 0; l < line_count; ++l)
                sims.emplace_back(std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line),
                                                           "--static"});
            const Gateway gateway(sims, 0);
            Load load(gateway.port());
            std::vector<double> quiet;
            std::vector<double> loaded;
            double failed = 0;
            for (int pair = 0; pair < pairs; ++pair)
                for (const bool with_load : {pair % 2 == 1, pair % 2 == 0}) {
                    load.loading = with_load;
                    const Polling before = polling(gateway.port());
                    const auto start = Clock::now();
                    std::this_thread::sleep_for(window);
                    const Polling after = polling(gateway.port());
                    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                    (with_load ? loaded : quiet).push_back((after.completed - before.completed) / seconds);
                    failed += after.failed - before.failed;
                }
            if (load.failed()) {
                state.SkipWithError("a request of the load failed");
                break;
            }
            if (failed > 0) {
                state.SkipWithError((std::to_string(static_cast<long long>(failed)) + " polling cycles failed").c_str());
                break;
            }
            std::vector<double> ratios;
            for (int pair = 0; pair < pairs; ++pair) ratios.push_back(loaded[pair] / quiet[pair]);
            const double m = mean(ratios);
            double squares = 0;
            for (const double r : ratios) squares += (r - m) * (r - m);
            const double ratio = mean(loaded) / mean(quiet);
            state.counters["cycles_per_s_alone"] = mean(quiet);
            state.counters["cycles_per_s_loaded"] = mean(loaded);
            state.counters["ratio"] = ratio;
            state.counters["standard_error"] = std::sqrt(squares / (pairs - 1)) / std::sqrt(double(pairs));
            state.SetLabel(judged(polling_ratio_goal, ratio));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

BENCHMARK(hostile)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(kept_alive)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(polling_ratio)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The hostile clients, the benchmark's own and the gateway's answers to them hold more
    // than 1,024 descriptors here; the gateway keeps its own limit (Gateway).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    constexpr rlim_t needed = idle_crowd.connections + slowloris_crowd.connections + 200;
    if (files.rlim_cur < needed) {
        std::fprintf(stderr, "doors_bench: %llu open files allowed, %llu needed (ulimit -Hn)\n",
                     static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(needed));
        return 1;
    }
    try {
        Site own;
        for (int l = 0; l < line_count; ++l)
            // As real lines go at 9600 baud: a unit's cycle takes 222 ms at least.
            own.sims.emplace_back(
                std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line), "--static", "--pace"});
        own.gateway = std::make_unique<Gateway>(own.sims, poll_interval_ms);
        site = &own;
        benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
        bench_support::run_benchmarks(reporter);
        site = nullptr;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "doors_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}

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
//   history_readers/500, history_readers/64: slow readers of history CSV (a 4 KiB receive
//     window, 4 KiB read every 100 ms; a 503 asked again after its Retry-After, a whole
//     answer asked again at once), 500 from 9 addresses or 64 from one, against units
//     polled back to back with their history on: /healthz latency on a connection each
//     while they read (goal: p99 <= 50 ms), the polling rate while they read over the
//     rate while they are paused, in 20 pairs of 1 s windows (goal: ratio >= 0.98), and
//     RSS before, at most and 5 s after them (goal: after within 10 % of before).
//   half_open/0, half_open/1: 12 rounds of 500 connections that send half a request
//     (plain) or half a TLS ClientHello and are closed after a second: RSS per held
//     connection, and after the last round against the start (goal: within 10 %).
// Any failure (a refused connection, a request not answered 200, a write not confirmed, a
// failed polling cycle) ends the benchmark with its error.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench_support.h"
#include "device/hr31vnt_data.h"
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
constexpr int idle_connections = 1000;
constexpr int slowloris_clients = 50;
// The hostile clients' own loopback addresses, 25 connections each: under the gateway's
// bound per client address, so that the bound in all is what they meet.
constexpr int idle_addresses = 40;
constexpr int slowloris_addresses = 2;
constexpr auto drip = 2s;  // a slowloris client's next header byte
constexpr auto reconnect_after = 1s;
// Past the gateway's idle and request timeouts (10 s), so that its closing of idle and
// slow connections falls in the window.
constexpr int healthz_requests = 600;
constexpr auto healthz_every = 20ms;
constexpr int setpoints = 16;
constexpr double healthz_p99_goal_ms = 50;
constexpr double verdict_margin_ms = 100;
constexpr double kept_alive_p50_goal_ms = 2;
constexpr double requests_per_second_goal = 5000;
constexpr double polling_ratio_goal = 0.98;

const std::string healthz = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int connect_or_throw(int port)
{
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) throw std::runtime_error("cannot connect to the gateway");
    return fd;
}

struct Answer {
    int status = 0;
    std::string body;
};

// Sends `request` and reads the whole answer. Throws when the connection fails first.
Answer ask(int fd, const std::string& request)
{
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("the gateway took no request");
    std::string got;
    char bytes[8192];
    for (;;) {
        const std::size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::size_t at = got.find("Content-Length: ");
            const std::size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= end + 4 + length) return {std::stoi(got.substr(9, 3)), got.substr(end + 4, length)};
        }
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) throw std::runtime_error("the gateway closed the connection before it answered");
        got.append(bytes, static_cast<std::size_t>(n));
    }
}

// GET `path` on a connection of its own; its body. Throws unless it is answered 200.
std::string get(int port, const std::string& path)
{
    const int fd = connect_or_throw(port);
    Answer answer;
    try {
        answer = ask(fd, "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n");
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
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
                                    bench_support::GatewayProcess::token + "\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto start = Clock::now();
        const int fd = connect_or_throw(port);
        Answer answer;
        try {
            answer = ask(fd, request);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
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
    return {bench_support::series_sum(text, "hr31vnt_completed_cycles_total"),
            bench_support::series_sum(text, "hr31vnt_failed_cycles_total"),
            bench_support::series_sum(text, "hr31vnt_cycle_duration_seconds_sum"),
            bench_support::series_sum(text, "hr31vnt_cycle_duration_seconds_count")};
}

long open_files(pid_t pid)
{
    long n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

long threads_of(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return 0;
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
        threads = std::max(threads, threads_of(pid_));
        open_files = std::max(open_files, ::open_files(pid_));
    }
    const pid_t pid_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Idle connections and slowloris clients (a request line, then a header byte every
// `drip`), each connected again a while after the gateway closes it.
class Hostiles {
public:
    explicit Hostiles(int port) : port_(port)
    {
        for (int i = 0; i < idle_connections; ++i)
            clients_.push_back({"127.0.1." + std::to_string(i % idle_addresses + 1), false});
        for (int i = 0; i < slowloris_clients; ++i)
            clients_.push_back({"127.0.2." + std::to_string(i % slowloris_addresses + 1), true});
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

// The gateway's configuration members for `sims`, a line each, their units polled every
// `interval_ms` (0: back to back).
std::string lines_config(const std::vector<bench_support::SimulatorOnTcp>& sims, int interval_ms)
{
    std::string lines = R"("lines":[)";
    for (std::size_t l = 0; l < sims.size(); ++l) {
        lines += std::string(l ? "," : "") + R"({"name":"line-)" + std::to_string(l + 1) + R"(","tcp":"127.0.0.1:)" +
                 std::to_string(sims[l].port()) + R"(","poll_interval_ms":)" + std::to_string(interval_ms) +
                 R"(,"units":[)";
        for (int u = 0; u < units_per_line; ++u)
            lines += std::string(u ? "," : "") + R"({"name":"unit-)" +
                     std::to_string(static_cast<int>(l) * units_per_line + u + 1) + R"(","slave":)" +
                     std::to_string(u + 1) + "}";
        lines += "]}";
    }
    return lines + "]";
}

// hr31vnt-gateway on `sims`, as the packaged service runs: under its open-files limit,
// whatever this process allows itself.
std::unique_ptr<bench_support::GatewayProcess> start_gateway(
    const std::vector<bench_support::SimulatorOnTcp>& sims, int interval_ms, const std::string& more = "")
{
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    rlimit service = own;
    service.rlim_cur = std::min(own.rlim_max, service_open_files);
    ::setrlimit(RLIMIT_NOFILE, &service);
    std::unique_ptr<bench_support::GatewayProcess> gateway;
    try {
        gateway = std::make_unique<bench_support::GatewayProcess>(more + lines_config(sims, interval_ms));
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &own);
        throw;
    }
    ::setrlimit(RLIMIT_NOFILE, &own);
    // Every unit polled, and the first documents made, before anything is measured.
    std::this_thread::sleep_for(3s);
    return gateway;
}

// The units on paced lines, each round a second apart, and their gateway: what hostile/N
// and kept_alive/N measure, started once.
struct Site {
    std::vector<bench_support::SimulatorOnTcp> sims;
    std::unique_ptr<bench_support::GatewayProcess> gateway;
};
Site* site = nullptr;

// "WHAT <= GOAL UNIT: met" (or "MISSED"), for the label of a figure.
std::string goal(const char* what, double figure, const char* relation, double target, const char* unit = "")
{
    const bool below = std::string(relation) == "<=";
    char text[120];
    std::snprintf(text, sizeof text, "%s %s %g%s: %s", what, relation, target, unit,
                  (below ? figure <= target : figure >= target) ? "met" : "MISSED");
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
            state.SetLabel(goal("p99", health.p99, "<=", healthz_p99_goal_ms, " ms") + ", " +
                           goal("verdict", verdict.max, "<=", poll_interval_ms + verdict_margin_ms, " ms"));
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
            const int fd = connect_from("127.0.0.1", port);
            ++ready;
            if (fd < 0) {
                failed = true;
                return;
            }
            while (!go) std::this_thread::yield();
            try {
                while (!stop) {
                    if (ask(fd, healthz).status != 200) throw std::runtime_error("");
                    ++answered;
                }
            } catch (const std::runtime_error&) {
                failed = true;
            }
            ::close(fd);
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
                state.SetLabel(goal("requests/s", rate, ">=", requests_per_second_goal));
                continue;
            }
            const int fd = connect_or_throw(port);
            std::vector<double> ms;
            try {
                for (int i = 0; i < 2000; ++i) {
                    const auto start = Clock::now();
                    if (ask(fd, healthz).status != 200) throw std::runtime_error("/healthz failed");
                    ms.push_back(ms_since(start));
                }
            } catch (...) {
                ::close(fd);
                throw;
            }
            ::close(fd);
            const Spread kept = spread_of(ms);
            state.counters["healthz_p50_ms"] = kept.p50;
            state.counters["healthz_p99_ms"] = kept.p99;
            state.SetLabel(goal("p50", kept.p50, "<=", kept_alive_p50_goal_ms, " ms"));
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
            std::vector<bench_support::SimulatorOnTcp> sims;
            for (int l = 0; l < line_count; ++l)
                sims.emplace_back(std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line),
                                                           "--static"});
            const auto gateway = start_gateway(sims, 0);
            Load load(gateway->port());
            std::vector<double> quiet;
            std::vector<double> loaded;
            double failed = 0;
            for (int pair = 0; pair < pairs; ++pair)
                for (const bool with_load : {pair % 2 == 1, pair % 2 == 0}) {
                    load.loading = with_load;
                    const Polling before = polling(gateway->port());
                    const auto start = Clock::now();
                    std::this_thread::sleep_for(window);
                    const Polling after = polling(gateway->port());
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
            state.SetLabel(goal("ratio", ratio, ">=", polling_ratio_goal));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// A TCP connection from `from` with a receive buffer of `receive_bytes` (set before it
// connects, so that the window it offers stays that small); -1 when it cannot be made.
int connect_small(const std::string& from, int port, int receive_bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &at.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The day of history the slow readers ask for: unit-1's records a second apart from
// midnight, as its device stamps them.
constexpr int history_records = 10000;
const std::string history_request = "GET /api/units/unit-1/history?from=2024-06-30T00:00:00Z&to=2024-07-02T12:00:00Z"
                                    "&format=csv HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

void write_history(const std::string& folder)
{
    std::filesystem::create_directories(folder + "/unit-1");
    std::ofstream out(folder + "/unit-1/2024-07-01.records", std::ios::binary);
    for (int i = 0; i < history_records; ++i) {
        HR31VNT_Data_t record{};
        record.device_id = 1;
        record.update_time = {2024, 7, 1, static_cast<std::uint8_t>(i / 3600), static_cast<std::uint8_t>(i / 60 % 60),
                              static_cast<std::uint8_t>(i % 60)};
        out.write(reinterpret_cast<const char*>(&record), sizeof record);
    }
}

// Clients that ask for the history over and over and read their answers slowly, each on
// a connection of its own from one of `addresses` loopback addresses, on a thread of
// their own.
class SlowReaders {
public:
    SlowReaders(int port, int count, int addresses) : port_(port)
    {
        for (int i = 0; i < count; ++i) readers_.push_back(Reader{"127.0.4." + std::to_string(i % addresses + 1), -1, {}, {}});
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReaders()
    {
        done_ = true;
        thread_.join();
        for (Reader& r : readers_)
            if (r.fd >= 0) ::close(r.fd);
    }
    // While false, the readers neither read nor ask: their connections wait as they are.
    std::atomic<bool> reading{true};
    std::uint64_t whole() const { return whole_; }       // answers read to their end
    std::uint64_t refused() const { return refused_; }   // answered 503
    std::uint64_t other() const { return other_; }       // anything else, or no connection
    std::uint64_t bytes() const { return bytes_; }

private:
    static constexpr int window = 4096;
    static constexpr auto read_every = 100ms;
    struct Reader {
        std::string from;
        int fd = -1;
        Clock::time_point due{};  // its next read, or its next request
        std::string start;        // the answer's first bytes
    };

    void ask(Reader& r)
    {
        r.start.clear();
        r.fd = connect_small(r.from, port_, window);
        if (r.fd < 0 ||
            ::send(r.fd, history_request.data(), history_request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(history_request.size())) {
            ++other_;
            if (r.fd >= 0) ::close(r.fd);
            r.fd = -1;
            r.due = Clock::now() + 1s;
        }
    }

    // The answer has ended with its connection: asked again at once, or after a 503's
    // Retry-After.
    void ended(Reader& r, Clock::time_point now)
    {
        ::close(r.fd);
        r.fd = -1;
        r.due = now;
        if (r.start.rfind("HTTP/1.1 200", 0) == 0) {
            ++whole_;
        } else if (r.start.rfind("HTTP/1.1 503", 0) == 0) {
            ++refused_;
            const std::size_t at = r.start.find("Retry-After: ");
            r.due = now + std::chrono::seconds(at == std::string::npos ? 1 : std::stoi(r.start.substr(at + 13)));
        } else {
            ++other_;
            r.due = now + 1s;
        }
    }

    void run()
    {
        std::vector<pollfd> ready;
        std::vector<Reader*> polled;
        char bytes[window];
        while (!done_) {
            if (!reading) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const auto now = Clock::now();
            ready.clear();
            polled.clear();
            auto next = now + read_every;
            for (Reader& r : readers_) {
                if (r.due > now) {
                    next = std::min(next, r.due);
                    continue;
                }
                if (r.fd < 0) ask(r);
                if (r.fd < 0) continue;
                ready.push_back({r.fd, POLLIN, 0});
                polled.push_back(&r);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            ::poll(ready.data(), ready.size(), static_cast<int>(std::max<long long>(wait, 1)));
            const auto after = Clock::now();
            for (std::size_t i = 0; i < ready.size(); ++i) {
                if (!(ready[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Reader& r = *polled[i];
                const ssize_t n = ::recv(r.fd, bytes, sizeof bytes, MSG_DONTWAIT);
                if (n <= 0) {
                    ended(r, after);
                    continue;
                }
                bytes_ += static_cast<std::uint64_t>(n);
                if (r.start.size() < 512) r.start.append(bytes, static_cast<std::size_t>(std::min<ssize_t>(n, 512)));
                r.due = after + read_every;
            }
        }
    }

    const int port_;
    std::vector<Reader> readers_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> whole_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> other_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::thread thread_;
};

// /healthz on a connection of its own; the time to its whole answer, in ms, or a large
// figure when none comes within `within`.
double healthz_ms(int port, std::chrono::milliseconds within)
{
    const auto start = Clock::now();
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0) return 1e6;
    ::send(fd, healthz.data(), healthz.size(), MSG_NOSIGNAL);
    std::string got;
    char bytes[4096];
    double ms = 1e6;
    while (Clock::now() - start < within) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
        if (n <= 0) break;
        got.append(bytes, static_cast<std::size_t>(n));
        const std::size_t end = got.find("\r\n\r\n");
        const std::size_t at = got.find("Content-Length: ");
        if (end != std::string::npos && at < end && got.size() >= end + 4 + std::stoul(got.substr(at + 16))) {
            ms = ms_since(start);
            break;
        }
    }
    ::close(fd);
    return ms;
}

// The CPU seconds the process `pid` has used.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// range(0) slow readers: 500 from 9 addresses, else from one. The polling rate is measured
// in pairs of windows with the readers reading and with them paused (their connections
// held, the gateway idle for them), the paused one first in every other pair, as
// polling_ratio does: the machine's own load moves both sides alike. /healthz is asked
// every 50 ms while they read.
void history_readers(benchmark::State& state)
{
    const int readers = static_cast<int>(state.range(0));
    const int addresses = readers >= 500 ? 9 : 1;
    constexpr int pairs = 20;
    constexpr auto window = 1000ms;
    for (auto _ : state) {
        try {
            bench_support::TempDir folder;
            write_history(folder.file("history"));
            std::vector<bench_support::SimulatorOnTcp> sims;
            for (int l = 0; l < line_count; ++l)
                sims.emplace_back(std::vector<std::string>{"--slaves", "1-" + std::to_string(units_per_line),
                                                           "--static"});
            const auto gateway = start_gateway(sims, 0, R"("history_folder":")" + folder.file("history") +
                                                            R"(","retention_days":0,)");
            const int port = gateway->port();
            // Its start: a gateway that has answered a history request once (its code and
            // the workers' memory in use).
            get(port, history_request.substr(0, history_request.find(" HTTP/")).substr(4));
            std::this_thread::sleep_for(1s);
            const long rss_before = bench_support::rss_kib(gateway->pid());
            Watch watch(gateway->pid());
            std::vector<double> ms, quiet, loaded;
            double cpu = 0;
            std::uint64_t whole = 0, refused = 0, other = 0, bytes = 0;
            {
                SlowReaders slow(port, readers, addresses);
                std::atomic<bool> asking{false};
                std::atomic<bool> done{false};
                std::thread probe([&] {
                    while (!done) {
                        if (asking) ms.push_back(healthz_ms(port, 2000ms));
                        std::this_thread::sleep_for(50ms);
                    }
                });
                std::this_thread::sleep_for(2s);
                for (int pair = 0; pair < pairs; ++pair)
                    for (const bool with_readers : {pair % 2 == 1, pair % 2 == 0}) {
                        slow.reading = with_readers;
                        asking = with_readers;
                        const Polling before = polling(port);
                        const double cpu_before = cpu_seconds(gateway->pid());
                        const auto start = Clock::now();
                        std::this_thread::sleep_for(window);
                        const Polling after = polling(port);
                        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
                        (with_readers ? loaded : quiet).push_back((after.completed - before.completed) / seconds);
                        if (with_readers) cpu += (cpu_seconds(gateway->pid()) - cpu_before) / seconds / pairs;
                    }
                done = true;
                probe.join();
                whole = slow.whole();
                refused = slow.refused();
                other = slow.other();
                bytes = slow.bytes();
            }
            watch.stop();
            std::this_thread::sleep_for(5s);
            const long rss_after = bench_support::rss_kib(gateway->pid());
            std::vector<double> ratios;
            for (int pair = 0; pair < pairs; ++pair) ratios.push_back(loaded[pair] / quiet[pair]);
            const double m = mean(ratios);
            double squares = 0;
            for (const double r : ratios) squares += (r - m) * (r - m);
            const Spread health = spread_of(ms);
            const double within_a_second =
                static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double t) { return t <= 1000; }));
            const double ratio = mean(loaded) / mean(quiet);
            const double rss_growth = static_cast<double>(rss_after) / static_cast<double>(rss_before);
            state.counters["healthz_p50_ms"] = health.p50;
            state.counters["healthz_p99_ms"] = health.p99;
            state.counters["healthz_max_ms"] = health.max;
            state.counters["healthz_within_1s"] = within_a_second / static_cast<double>(ms.size());
            state.counters["cycles_per_s_paused"] = mean(quiet);
            state.counters["cycles_per_s_reading"] = mean(loaded);
            state.counters["polling_ratio"] = ratio;
            state.counters["standard_error"] = std::sqrt(squares / (pairs - 1)) / std::sqrt(double(pairs));
            state.counters["gateway_cpu"] = cpu;
            state.counters["rss_before_mib"] = static_cast<double>(rss_before) / 1024;
            state.counters["rss_max_mib"] = static_cast<double>(watch.rss_kib) / 1024;
            state.counters["rss_after_mib"] = static_cast<double>(rss_after) / 1024;
            state.counters["answers_whole"] = static_cast<double>(whole);
            state.counters["answers_503"] = static_cast<double>(refused);
            state.counters["answers_other"] = static_cast<double>(other);
            state.counters["read_mib"] = static_cast<double>(bytes) / (1024 * 1024);
            state.SetLabel(goal("p99", health.p99, "<=", healthz_p99_goal_ms, " ms") + ", " +
                           goal("ratio", ratio, ">=", polling_ratio_goal) + ", " +
                           goal("rss after/before", rss_growth, "<=", 1.10));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// The first record a TLS client sends, its ClientHello, as OpenSSL makes it.
std::string client_hello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read the server's answer: the hello is out
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// hr31vnt-gateway over HTTPS on `lines`, with a certificate of its own, started once its
// ready line names its port.
class TlsGateway {
public:
    explicit TlsGateway(const std::string& lines)
    {
        const auto made = subprocess::start_ready(
            {"sh", "-c", "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=localhost -keyout '" + dir_.file("key") + "' -out '" + dir_.file("cert") +
                             "' 2>/dev/null && echo made"},
            "made", 20000ms);
        (void)made;
        std::ofstream(dir_.file("gateway.json"))
            << R"({"listen":"127.0.0.1:0","tls":{"cert_file":")" << dir_.file("cert") << R"(","key_file":")"
            << dir_.file("key") << R"("},)" << lines << "}";
        subprocess::ProcessOptions quiet;
        quiet.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const std::string prefix = "ready https 127.0.0.1 ";
        auto started = subprocess::start_ready({bench_support::gateway_program(), "--config", dir_.file("gateway.json")},
                                               prefix, 20000ms, quiet);
        ::close(quiet.stderr_fd);
        process_ = std::move(started.process);
        port_ = std::stoi(started.line.substr(prefix.size()));
    }
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }

private:
    bench_support::TempDir dir_;
    subprocess::ChildProcess process_;
    int port_ = 0;
};

// range(0): 0 half requests to a plain gateway, 1 half ClientHellos to one over TLS, on
// the same paced lines.
void half_open(benchmark::State& state)
{
    const bool tls = state.range(0) == 1;
    constexpr int rounds = 12;
    constexpr int connections = 500;
    constexpr int addresses = 20;  // 25 connections each, under the bound per client
    for (auto _ : state) {
        try {
            std::unique_ptr<TlsGateway> over_tls;
            std::unique_ptr<bench_support::GatewayProcess> plain;
            if (tls)
                over_tls = std::make_unique<TlsGateway>(lines_config(site->sims, poll_interval_ms));
            else
                plain = std::make_unique<bench_support::GatewayProcess>(lines_config(site->sims, poll_interval_ms));
            const int port = tls ? over_tls->port() : plain->port();
            const pid_t pid = tls ? over_tls->pid() : plain->pid();
            std::this_thread::sleep_for(2s);
            const std::string hello = client_hello();
            const std::string half = tls ? hello.substr(0, hello.size() / 2) : "GET /healthz HTTP/1.1\r\nHost: be";
            const long start = bench_support::rss_kib(pid);
            long held_most = 0, after_first = 0;
            double kib_each = 0;
            for (int round = 0; round < rounds; ++round) {
                std::vector<int> fds;
                for (int i = 0; i < connections; ++i) {
                    const int fd = connect_from("127.0.5." + std::to_string(i % addresses + 1), port);
                    if (fd < 0) continue;
                    ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
                    fds.push_back(fd);
                }
                std::this_thread::sleep_for(1s);
                const long held = bench_support::rss_kib(pid);
                held_most = std::max(held_most, held);
                if (round == 0) kib_each = static_cast<double>(held - start) / static_cast<double>(fds.size());
                for (const int fd : fds) ::close(fd);
                std::this_thread::sleep_for(1s);
                if (round == 0) after_first = bench_support::rss_kib(pid);
            }
            std::this_thread::sleep_for(2s);
            const long last = bench_support::rss_kib(pid);
            state.counters["rss_start_mib"] = static_cast<double>(start) / 1024;
            state.counters["rss_held_max_mib"] = static_cast<double>(held_most) / 1024;
            state.counters["rss_after_first_mib"] = static_cast<double>(after_first) / 1024;
            state.counters["rss_after_last_mib"] = static_cast<double>(last) / 1024;
            state.counters["kib_per_held"] = kib_each;
            state.SetLabel(goal("rss after/start", static_cast<double>(last) / static_cast<double>(start), "<=", 1.10));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

BENCHMARK(hostile)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(kept_alive)->Arg(1)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(polling_ratio)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(history_readers)->Arg(500)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(half_open)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The hostile clients, the benchmark's own and the gateway's answers to them hold more
    // than 1,024 descriptors here; the gateway keeps its own limit (start_gateway).
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    constexpr rlim_t needed = idle_connections + slowloris_clients + 200;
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
        own.gateway = start_gateway(own.sims, poll_interval_ms);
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

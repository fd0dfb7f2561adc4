// The centre (hr31vnt-fleet) taking a fleet's backlog from a local single-node JetStream:
// a thousand sites of 32 units each, four messages of every unit published beforehand,
// numbered as a site numbers them: its availability, its state (the status document of a
// real record, 5 KB) and two alarm changes (range(0) 0), or four states (1); then the
// centre started on it. Its figures: how long it takes
// to recover the latest states from the bucket (recovery_s), the messages a second it then
// takes through its durable consumer (messages_per_s, and of bytes MiB_per_s), its CPU
// per thousand messages, and its resident memory per thousand units: what it holds with
// the fleet, less what it holds with no unit at all.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <json/reader.h>

#include "fixtures/files.h"
#include "fixtures/nats_server.h"
#include "fixtures/programs.h"
#include "fleet/fleet_streams.h"
#include "fleet/nats_message.h"
#include "mqtt/messages.h"
#include "process_figures.h"
#include "quiet_run.h"
#include "subprocess/child_process.h"

namespace {

using namespace std::chrono_literals;

constexpr int sites = 1000;
constexpr int units_per_site = 32;
constexpr const char* alarms[] = {"smoke", "filter_alarm"};
// Per unit: availability, state, two alarm changes; or four states.
constexpr int messages_per_unit = 4;

const fixtures::NatsServer* server = nullptr;

// The CPU seconds the process `pid` has used.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long user = 0;
    long long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoll(field);
        if (i == 15) system = std::stoll(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void check(natsStatus status, const std::string& what)
{
    if (status != NATS_OK) throw std::runtime_error(fleet::nats_failure(what, status));
}

// The whole fleet's messages, published asynchronously, each site numbered from 1;
// every state also put in the bucket. Gives the bytes of the events published.
const fleet::Names names(fleet::default_prefix);

fleet::StreamLimits bench_limits()
{
    fleet::StreamLimits limits;
    limits.replicas = 1;
    limits.max_bytes = 4ULL << 30;
    return limits;
}

// The streams and the bucket made, and emptied: each run on its own messages alone.
void empty_streams(const std::string& url)
{
    natsConnection* nc = nullptr;
    check(natsConnection_ConnectTo(&nc, url.c_str()), "connecting");
    jsCtx* js = nullptr;
    check(natsConnection_JetStream(&js, nc, nullptr), "jetstream");
    fleet::provide_streams(js, names, bench_limits(), fleet::StreamCare::hold, [](const std::string&) {});
    for (const std::string& stream : {names.events_stream(), "KV_" + names.latest_bucket()})
        check(js_PurgeStream(js, stream.c_str(), nullptr, nullptr), "emptying " + stream);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
}

std::uint64_t publish_fleet(const std::string& url, const std::string& document, bool states_only)
{
    natsConnection* nc = nullptr;
    check(natsConnection_ConnectTo(&nc, url.c_str()), "connecting");
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = 4096;
    jsCtx* js = nullptr;
    check(natsConnection_JetStream(&js, nc, &options), "jetstream");
    kvStore* kv = fleet::latest_bucket(js, names);
    std::uint64_t bytes = 0;
    const auto start = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    for (int s = 0; s < sites; ++s) {
        const std::string site = "site-" + std::to_string(s);
        std::uint64_t seq = 0;
        for (int u = 0; u < units_per_site; ++u) {
            const std::string unit = "crac-" + std::to_string(u);
            const auto time = start + std::chrono::milliseconds(messages_per_unit * u);
            const std::string state = gateway_mqtt::with_time(document, time);
            const fleet::Address state_address{site, unit, fleet::Kind::state, ""};
            std::vector<std::pair<fleet::Address, std::string>> messages{
                {{site, unit, fleet::Kind::availability, ""}, gateway_mqtt::online},
                {state_address, state},
                {{site, unit, fleet::Kind::alarm, alarms[0]}, gateway_mqtt::alarm_on},
                {{site, unit, fleet::Kind::alarm, alarms[1]}, gateway_mqtt::alarm_off},
            };
            if (states_only)
                for (int m = 0; m < messages_per_unit; ++m)
                    messages[static_cast<std::size_t>(m)] = {
                        state_address, gateway_mqtt::with_time(document, time + std::chrono::milliseconds(m))};
            for (std::size_t m = 0; m < messages.size(); ++m) {
                const auto& [address, payload] = messages[m];
                fleet::SiteHeaders headers;
                headers.seq = ++seq;
                headers.time = time + std::chrono::milliseconds(states_only ? m : 0);
                natsMsg* msg =
                    fleet::make_message(names.subject(address), fleet::site_headers(address, headers), payload).release();
                check(js_PublishMsgAsync(js, &msg, nullptr), "publishing");
                bytes += payload.size();
            }
            uint64_t revision = 0;
            check(kvStore_Put(&revision, kv, fleet::latest_key(site, unit).c_str(), state.data(),
                              static_cast<int>(state.size())),
                  "the bucket");
        }
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 120000;
    check(js_PublishAsyncComplete(js, &wait), "waiting for the acknowledgements");
    kvStore_Destroy(kv);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return bytes;
}

struct Centre {
    subprocess::ChildProcess process;
    int port = 0;
};

Centre start_centre(const fixtures::TempDir& dir, const std::string& consumer)
{
    fixtures::write_file(dir.file(consumer + ".json"),
                         R"({"listen":"127.0.0.1:0","max_units":65536,"jetstream":{"servers":[")" + server->url() +
                             R"("],"replicas":1,"max_gib":4,"consumer":")" + consumer + R"("}})");
    subprocess::ProcessOptions options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    Centre centre{subprocess::ChildProcess(
                      fixtures::our_program({HR31VNT_FLEET, "--config", dir.file(consumer + ".json")}), options),
                  0};
    const auto ready = centre.process.read_line(30s);
    if (!ready) throw std::runtime_error("hr31vnt-fleet did not get ready");
    centre.port = std::stoi(ready->substr(ready->rfind(' ') + 1));
    return centre;
}

Json::Value health(const Centre& centre)
{
    httplib::Client client("127.0.0.1", centre.port);
    const auto res = client.Get("/healthz");
    Json::Value value;
    if (res) {
        std::istringstream in(res->body);
        Json::CharReaderBuilder builder;
        std::string why;
        Json::parseFromStream(builder, in, &value, &why);
    }
    return value;
}

// Waits until `holds` of the centre's /healthz, every 20 ms; false after `within`.
template <typename Holds>
bool wait_for(const Centre& centre, Holds holds, std::chrono::seconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!holds(health(centre))) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void fleet_backlog(benchmark::State& state)
{
    std::ifstream file(HR31VNT_DOCUMENT);
    const std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    fixtures::TempDir dir;
    for (auto _ : state) {
        empty_streams(server->url());
        // The centre with nothing to hold, as the baseline of its memory.
        Centre empty = start_centre(dir, "baseline-" + std::to_string(state.range(0)));
        wait_for(empty, [](const Json::Value& h) { return h["status"] == "ok"; }, 60s);
        const long empty_kib = bench_support::rss_kib(empty.process.pid());
        empty.process.stop();

        const std::uint64_t bytes = publish_fleet(server->url(), document, state.range(0) == 1);
        const std::uint64_t messages = static_cast<std::uint64_t>(sites) * units_per_site * messages_per_unit;

        const auto started = std::chrono::steady_clock::now();
        Centre centre = start_centre(dir, "measured-" + std::to_string(state.range(0)));
        if (!wait_for(centre, [](const Json::Value& h) { return h["status"] == "ok"; }, 300s))
            state.SkipWithError("the centre did not get ready");
        const auto ready = std::chrono::steady_clock::now();
        const double cpu_at_ready = cpu_seconds(centre.process.pid());
        if (!wait_for(centre, [messages](const Json::Value& h) { return h["consumer"]["taken"].asUInt64() >= messages; },
                      600s))
            state.SkipWithError("the centre did not take the backlog");
        const auto done = std::chrono::steady_clock::now();
        const double taking = std::chrono::duration<double>(done - ready).count();
        const long full_kib = bench_support::rss_kib(centre.process.pid());
        state.counters["recovery_s"] = std::chrono::duration<double>(ready - started).count();
        state.counters["messages"] = static_cast<double>(messages);
        state.counters["messages_per_s"] = static_cast<double>(messages) / taking;
        state.counters["MiB_per_s"] = static_cast<double>(bytes) / taking / (1 << 20);
        state.counters["cpu_ms_per_1000_messages"] =
            (cpu_seconds(centre.process.pid()) - cpu_at_ready) * 1e6 / static_cast<double>(messages);
        state.counters["rss_MiB"] = full_kib / 1024.0;
        state.counters["KiB_per_1000_units"] =
            static_cast<double>(full_kib - empty_kib) / (sites * units_per_site / 1000.0);
        centre.process.stop();
    }
}

BENCHMARK(fleet_backlog)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (const auto missing = fixtures::missing_nats_server()) {
        std::cerr << *missing << '\n';
        return 1;
    }
    const fixtures::NatsServer own_server;
    server = &own_server;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    bench_support::run_benchmarks(reporter);
    return 0;
}

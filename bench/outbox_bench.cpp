// The MQTT outbox's own speed and memory: appending states while no broker answers
// (until full, then past it, the oldest dropped), and replaying a full outbox in order
// as a broker acknowledges each message. Each state is the size of a unit's document.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "mqtt/outbox.h"
#include "subprocess/helpers.h"

namespace {

using gateway_mqtt::Kind;
using gateway_mqtt::Outbox;

// A unit's document as the state topic carries it, its time first, is about this long.
constexpr std::size_t document_bytes = 4600;
constexpr std::uint64_t default_bound = std::uint64_t{64} * 1024 * 1024;

gateway_mqtt::Outgoing state(int n)
{
    return {Kind::state, std::chrono::system_clock::now(),
            {"hr31vnt/unit-" + std::to_string(n % 32) + "/state", std::string(document_bytes, 'd'), true}};
}

double resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

struct Folder : subprocess::TempDir {
    Folder() : subprocess::TempDir("hr31vnt-outbox-bench") {}
};

// States appended to the default 64 MiB outbox: filling it, then as many again while it
// is full (each room made drops a quarter of it and writes the rest anew).
void BM_OutboxAppend(benchmark::State& bench)
{
    const Folder folder;
    const std::string path = folder.file("mqtt-outbox");
    const std::int64_t fill = static_cast<std::int64_t>(default_bound / (document_bytes + 64));
    std::int64_t appended = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        ::unlink(path.c_str());
        Outbox outbox(path, default_bound, Outbox::Keep::all);
        bench.ResumeTiming();
        for (std::int64_t n = 0; n < 2 * fill; ++n) {
            try {
                outbox.append(state(static_cast<int>(n)));
            } catch (const gateway_mqtt::OutboxError& e) {
                bench.SkipWithError(e.what());
                return;
            }
        }
        appended += 2 * fill;
        bench.counters["dropped_full"] = static_cast<double>(outbox.figures().dropped_full);
    }
    bench.SetItemsProcessed(appended);
    bench.SetBytesProcessed(appended * static_cast<std::int64_t>(document_bytes));
}
BENCHMARK(BM_OutboxAppend)->Unit(benchmark::kMillisecond)->Iterations(2);

// A full outbox sent in order: each message taken and, as a broker acknowledges it,
// marked delivered. Also what a full outbox costs in memory (its index; the messages
// stay on disk).
void BM_OutboxReplay(benchmark::State& bench)
{
    const Folder folder;
    const std::string path = folder.file("mqtt-outbox");
    std::int64_t replayed = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        ::unlink(path.c_str());
        const double before = resident_kib();
        Outbox outbox(path, default_bound, Outbox::Keep::all);
        std::int64_t n = 0;
        while (outbox.figures().bytes + document_bytes + 64 < default_bound) outbox.append(state(static_cast<int>(n++)));
        bench.counters["full_outbox_rss_kib"] = resident_kib() - before;
        bench.counters["messages_in_full_outbox"] = static_cast<double>(n);
        bench.ResumeTiming();
        while (auto next = outbox.take()) {
            if (!outbox.delivered(next->first)) {
                bench.SkipWithError("a message handed out was not delivered");
                return;
            }
            ++replayed;
        }
        if (outbox.waiting() != 0) {
            bench.SkipWithError("messages left in the outbox");
            return;
        }
    }
    bench.SetItemsProcessed(replayed);
    bench.SetBytesProcessed(replayed * static_cast<std::int64_t>(document_bytes));
}
BENCHMARK(BM_OutboxReplay)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

// The MQTT outbox's own speed and memory: appending states while no broker answers
// (until full, then past it, the oldest dropped), replaying a full outbox in order as a
// broker acknowledges each message, and loading a full one at a start. Each state is the
// size of a unit's document. Each runs with the file synced at the default pace and after
// every message; the latter waits for the disk at each one, so it fills an outbox of 8 MiB
// rather than 64 to keep the run short. Rates are per second of wall time, waits included.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "fixtures/files.h"
#include "mqtt/outbox.h"
#include "process_figures.h"

namespace {

using gateway_mqtt::Kind;
using gateway_mqtt::Outbox;

// A unit's document as the state topic carries it, its time first, is about this long.
constexpr std::size_t document_bytes = 4600;
constexpr std::uint64_t mib = 1024 * 1024;

// The outbox of the arguments: the sync's seconds, its bound in MiB.
struct Setup {
    std::chrono::seconds sync;
    std::uint64_t bound;
    explicit Setup(const benchmark::State& bench)
        : sync(bench.range(0)), bound(static_cast<std::uint64_t>(bench.range(1)) * mib)
    {
    }
};

void with_syncs(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"sync_s", "mib"});
    b->Args({gateway_mqtt::Settings{}.outbox_sync.count(), 64});
    b->Args({0, 8});
}

gateway_mqtt::Outgoing state(int n)
{
    return {Kind::state, std::chrono::system_clock::now(),
            {"hr31vnt/unit-" + std::to_string(n % 32) + "/state", std::string(document_bytes, 'd'), true}};
}

// States appended to an outbox: filling it, then as many again while it is full (each
// room made drops a quarter of it and writes the rest anew, synced).
void BM_OutboxAppend(benchmark::State& bench)
{
    const Setup setup(bench);
    const fixtures::TempDir folder;
    const std::string path = folder.file("mqtt-outbox");
    const std::int64_t fill = static_cast<std::int64_t>(setup.bound / (document_bytes + 64));
    std::int64_t appended = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        ::unlink(path.c_str());
        Outbox outbox(path, setup.bound, Outbox::Keep::all, setup.sync);
        bench.ResumeTiming();
        for (std::int64_t n = 0; n < 2 * fill; ++n) outbox.append(state(static_cast<int>(n)));
        appended += 2 * fill;
        const auto figures = outbox.figures();
        bench.counters["dropped_full"] = static_cast<double>(figures.dropped_full);
        if (figures.dropped_write_failed[static_cast<std::size_t>(Kind::state)] > 0) {
            bench.SkipWithError("states could not be written");
            return;
        }
    }
    bench.SetItemsProcessed(appended);
    bench.SetBytesProcessed(appended * static_cast<std::int64_t>(document_bytes));
}
BENCHMARK(BM_OutboxAppend)->Apply(with_syncs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// States appended until one more would not fit; how many.
std::int64_t fill(Outbox& outbox, std::uint64_t bound)
{
    std::int64_t n = 0;
    while (outbox.figures().bytes + document_bytes + 64 < bound) outbox.append(state(static_cast<int>(n++)));
    return n;
}

// A full outbox sent in order: each message taken and, as a broker acknowledges it,
// marked delivered. Also what a full outbox costs in memory (its index; the messages
// stay on disk).
void BM_OutboxReplay(benchmark::State& bench)
{
    const Setup setup(bench);
    const fixtures::TempDir folder;
    const std::string path = folder.file("mqtt-outbox");
    std::int64_t replayed = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        ::unlink(path.c_str());
        const long before = bench_support::rss_kib();
        Outbox outbox(path, setup.bound, Outbox::Keep::all, setup.sync);
        const std::int64_t n = fill(outbox, setup.bound);
        bench.counters["full_outbox_rss_kib"] = static_cast<double>(bench_support::rss_kib() - before);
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
BENCHMARK(BM_OutboxReplay)->Apply(with_syncs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// A full outbox read at a start: every record checked, an index made of those waiting.
void BM_OutboxLoad(benchmark::State& bench)
{
    const Setup setup(bench);
    const fixtures::TempDir folder;
    const std::string path = folder.file("mqtt-outbox");
    std::int64_t n = 0;
    {
        Outbox outbox(path, setup.bound, Outbox::Keep::all, setup.sync);
        n = fill(outbox, setup.bound);
    }
    std::int64_t loaded = 0;
    for (auto _ : bench) {
        const Outbox outbox(path, setup.bound, Outbox::Keep::all, setup.sync);
        if (static_cast<std::int64_t>(outbox.waiting()) != n) {
            bench.SkipWithError("messages missing after the load");
            return;
        }
        loaded += n;
    }
    bench.SetItemsProcessed(loaded);
    bench.SetBytesProcessed(loaded * static_cast<std::int64_t>(document_bytes));
}
BENCHMARK(BM_OutboxLoad)->Apply(with_syncs)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

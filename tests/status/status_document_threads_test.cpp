// Requests for the document from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <locale>
#include <thread>
#include <vector>

#include <json/value.h>

#include "device_under_test.h"
#include "status_fixture.h"

namespace {

// Counts the integers formatted by any stream that takes the global locale. A rebuild
// formats its update time through such a stream and nothing else of the rebuild does, so
// the count tells from outside the device how many rebuilds ran.
class CountingNumPut : public std::num_put<char> {
public:
    explicit CountingNumPut(std::atomic<long>& calls) : calls_(calls) {}

protected:
    iter_type do_put(iter_type out, std::ios_base& str, char_type fill, long v) const override
    {
        ++calls_;
        return std::num_put<char>::do_put(out, str, fill, v);
    }
    iter_type do_put(iter_type out, std::ios_base& str, char_type fill,
                     unsigned long v) const override
    {
        ++calls_;
        return std::num_put<char>::do_put(out, str, fill, v);
    }

private:
    std::atomic<long>& calls_;
};

// Installs the counting facet in the global locale for the lifetime of the object.
class RebuildCounter {
public:
    RebuildCounter()
        : previous_(std::locale::global(std::locale(std::locale::classic(),
                                                    new CountingNumPut(calls_))))
    {
    }
    ~RebuildCounter() { std::locale::global(previous_); }
    long calls() const { return calls_.load(); }

private:
    std::atomic<long> calls_{0};
    std::locale previous_;
};

// Many threads that request the document at the same moment after one completed cycle
// rebuild it exactly once, from the record as it stands, however often each asks.
TEST(StatusDocumentThreads, ManyRequestsAfterOneCycleRebuildOnce)
{
    constexpr int rounds = 20;
    constexpr int thread_count = 8;
    constexpr int requests_per_thread = 3;

    testing_support::DeviceUnderTest t;
    RebuildCounter counter;
    status_testing::rebuilt(t.device);
    const long calls_per_rebuild = counter.calls();
    ASSERT_GT(calls_per_rebuild, 0);

    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        status_testing::set_register(t.device.record, 40, static_cast<std::uint16_t>(round));
        status_testing::complete_cycle(t.device);
        const long calls_before = counter.calls();

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                for (int r = 0; r < requests_per_thread; ++r) t.device.GenJsonData();
            });
        while (ready.load() < thread_count) std::this_thread::yield();
        go = true;
        for (std::thread& thread : threads) thread.join();

        EXPECT_EQ(counter.calls() - calls_before, calls_per_rebuild);
        EXPECT_EQ(t.device.last_document_time, t.device.last_update);
        EXPECT_EQ(t.device.status_document["内风机转速"], Json::Value(static_cast<double>(round)));
    }
}

}  // namespace

// Requests for the document from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <json/value.h>

#include "device_under_test.h"
#include "status_fixture.h"

namespace {

// Counts the allocations made on the requesting threads while they ask for the document.
// A rebuild allocates while it writes the update time (a text longer than a string holds
// in place); a request that finds the document current allocates nothing. So the count
// tells from outside the device how many rebuilds ran.
std::atomic<long> request_allocations{0};
thread_local bool counting_requests = false;

void* counted_allocation(std::size_t size)
{
    if (counting_requests) request_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Allocations that the requests of `body`, run on this thread, make.
template <typename Body>
long allocations_of(Body body)
{
    const long before = request_allocations.load();
    counting_requests = true;
    body();
    counting_requests = false;
    return request_allocations.load() - before;
}

// Many threads that request the document at the same moment after one completed cycle
// rebuild it exactly once, from the record as it stands, however often each asks.
TEST(StatusDocumentThreads, ManyRequestsAfterOneCycleRebuildOnce)
{
    constexpr int rounds = 20;
    constexpr int thread_count = 8;
    constexpr int requests_per_thread = 3;

    testing_support::DeviceUnderTest t;
    t.device.record.update_time = {65535, 255, 255, 255, 255, 255};
    status_testing::rebuilt(t.device);
    status_testing::complete_cycle(t.device);
    const long per_rebuild = allocations_of([&] { t.device.GenJsonData(); });
    ASSERT_GT(per_rebuild, 0);
    ASSERT_EQ(allocations_of([&] { t.device.GenJsonData(); }), 0);

    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        status_testing::set_register(t.device.record, 40, static_cast<std::uint16_t>(round));
        status_testing::complete_cycle(t.device);
        const long before = request_allocations.load();

        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < thread_count; ++i)
            threads.emplace_back([&] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                allocations_of([&] {
                    for (int r = 0; r < requests_per_thread; ++r) t.device.GenJsonData();
                });
            });
        while (ready.load() < thread_count) std::this_thread::yield();
        go = true;
        for (std::thread& thread : threads) thread.join();

        EXPECT_EQ(request_allocations.load() - before, per_rebuild);
        EXPECT_EQ(t.device.last_document_time, t.device.last_update);
        EXPECT_EQ(t.device.status_document["内风机转速"], Json::Value(static_cast<double>(round)));
    }
}

}  // namespace

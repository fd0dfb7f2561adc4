// The poll path allocates nothing: a response costs one copy and at most one request.
// This binary replaces the global allocation functions to count what is allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "device_under_test.h"
#include "stdout_capture.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* counted_allocation(std::size_t size)
{
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return counted_allocation(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Five responses of a cycle, RoundDone included, allocate nothing in the device; the
// recording host has reserved its logs and the clock and streams have warmed up.
TEST(PollAllocation, CycleAllocatesNothing)
{
    testing_support::StdoutCapture quiet;
    testing_support::DeviceUnderTest t;
    auto registers = testing_support::distinct_registers();
    t.host.reserve(64, 128);
    t.device.RefreshStatus();
    t.host.drain(registers);  // warm-up: first local time, first line on the stream

    std::vector<std::vector<std::uint16_t>> responses;
    for (const auto& block : hr31vnt::read_blocks)
        responses.emplace_back(registers.begin() + block.first_register,
                               registers.begin() + block.first_register + block.count);

    t.device.RefreshStatus();
    counting = true;
    for (const auto& words : responses) t.host.respond(words);
    counting = false;

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(t.host.published.size(), 2u);
}

// The poll path allocates nothing: a response costs one copy and at most one request.
// This binary counts what is allocated (counted_allocations.h).
#include <gtest/gtest.h>

#include "counted_allocations.h"
#include "device_under_test.h"
#include "stdout_capture.h"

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
    long allocations = 0;
    {
        const testing_support::CountedAllocations counted;
        for (const auto& words : responses) t.host.respond(words);
        allocations = counted.count();
    }

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(t.host.published.size(), 2u);
}

// The poll: five block reads, one after the other, into the record, then completion.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device_under_test.h"
#include "device/register_map.h"
#include "stdout_capture.h"

using standin::HostCall;
using modbus_line::ModbusFunction;
using testing_support::DeviceUnderTest;
using testing_support::distinct_registers;

namespace {

std::vector<std::uint16_t> words_of(const std::vector<std::uint16_t>& registers,
                                    const hr31vnt::ReadBlock& block)
{
    return {registers.begin() + block.first_register,
            registers.begin() + block.first_register + block.count};
}

// The record bytes 4 to 97 that the registers give: each block's words, least
// significant byte first, in block order.
std::vector<unsigned char> polled_bytes(const std::vector<std::uint16_t>& registers)
{
    std::vector<unsigned char> bytes;
    for (const auto& block : hr31vnt::read_blocks)
        for (int r = block.first_register; r < block.first_register + block.count; ++r) {
            bytes.push_back(static_cast<unsigned char>(registers[r] & 0xFF));
            bytes.push_back(static_cast<unsigned char>(registers[r] >> 8));
        }
    return bytes;
}

std::vector<unsigned char> slice(const std::vector<unsigned char>& bytes, std::size_t from,
                                 std::size_t to)
{
    return {bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to)};
}

class PollCycle : public ::testing::Test {
protected:
    // Answers the request in flight with the words of its block in `registers`.
    int answer(const std::vector<std::uint16_t>& registers)
    {
        const auto& request = t.host.requests.back().request;
        return t.host.respond({registers.begin() + request.address,
                               registers.begin() + request.address + request.count});
    }

    testing_support::StdoutCapture quiet;  // RoundDone prints a line per cycle
    DeviceUnderTest t;
};

}  // namespace

// A complete cycle: the five requests in order with their tags, the results 1, 1, 1, 1
// and 0, the record filled from the 47 words, bytes 0 to 3 untouched, and the record
// handed over once for publication and once for the history.
TEST_F(PollCycle, CompleteCycle)
{
    t.device.record.device_id = 0xA1B2C3D4;
    const auto registers = distinct_registers();

    EXPECT_EQ(t.device.RefreshStatus(), 1);
    std::vector<int> results;
    for (std::size_t i = 0; i < hr31vnt::read_blocks.size(); ++i) results.push_back(answer(registers));
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 0}));

    ASSERT_EQ(t.host.requests.size(), 5u);
    for (std::size_t i = 0; i < hr31vnt::read_blocks.size(); ++i) {
        const auto& request = t.host.requests[i].request;
        const auto& block = hr31vnt::read_blocks[i];
        EXPECT_EQ(request.function, ModbusFunction::read_holding_registers);
        EXPECT_EQ(request.address, block.first_register) << i;
        EXPECT_EQ(request.count, block.count) << i;
        EXPECT_EQ(t.host.requests[i].tab, block.tag) << i;
    }
    EXPECT_EQ(t.host.calls.front().call, HostCall::refresh_status);

    const auto record = t.record_bytes();
    EXPECT_EQ(slice(record, 0, 4), (std::vector<unsigned char>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(slice(record, 4, 98), polled_bytes(registers));

    ASSERT_EQ(t.host.published.size(), 1u);
    EXPECT_EQ(t.host.published[0].id, 5156);
    EXPECT_FALSE(t.host.published[0].urgent);
    EXPECT_EQ(t.host.published[0].bytes, record);
    ASSERT_EQ(t.host.history.size(), 1u);
    EXPECT_EQ(t.host.history[0], record);
    EXPECT_EQ(t.device.current_tab, 15);
}

// The device dispatches on current_tab: the tag argument and the length are not looked at.
TEST_F(PollCycle, ArgumentsAreIgnored)
{
    t.device.RefreshStatus();
    const auto registers = distinct_registers();
    const auto status = words_of(registers, hr31vnt::read_blocks[0]);
    std::copy(status.begin(), status.end(), t.device.rx_regs);
    EXPECT_EQ(t.device.process_payload(13, 999), 1);

    EXPECT_EQ(slice(t.record_bytes(), 4, 42), slice(polled_bytes(registers), 0, 38));
    ASSERT_EQ(t.host.requests.size(), 2u);
    EXPECT_EQ(t.host.requests[1].request.address, 30);
    EXPECT_EQ(t.host.requests[1].request.count, 13);
    EXPECT_EQ(t.device.current_tab, 12);
}

// A response under a tag the device does not handle is dropped without a trace.
TEST_F(PollCycle, UnhandledTagsAreDropped)
{
    const auto registers = distinct_registers();
    for (int tag : {0, 10, 16, 99, 101, 207, 310, 320}) {
        t.host.clear();
        t.device.current_tab = tag;
        const auto before = t.record_bytes();
        EXPECT_EQ(t.host.respond(words_of(registers, hr31vnt::read_blocks[0])), 1) << tag;
        EXPECT_EQ(t.device.current_tab, tag);
        EXPECT_EQ(t.record_bytes(), before) << tag;
        EXPECT_TRUE(t.host.calls.empty()) << tag;
    }
}

// A cycle that breaks off hands nothing over and keeps the blocks it stored; the next
// RefreshStatus starts afresh, and the next complete cycle hands over a record whose
// five blocks all come from that cycle.
TEST_F(PollCycle, BrokenCycleThenRestart)
{
    auto first = distinct_registers(0);
    auto second = distinct_registers(0x40);
    auto third = distinct_registers(0x20);
    t.device.RefreshStatus();
    t.host.drain(first);
    ASSERT_EQ(t.host.published.size(), 1u);

    t.device.RefreshStatus();
    answer(second);  // tag 11
    answer(second);  // tag 12; the read of registers 45 to 52 gets no answer
    EXPECT_EQ(t.device.current_tab, 13);
    EXPECT_EQ(t.host.published.size(), 1u);
    EXPECT_EQ(t.host.history.size(), 1u);
    const auto mixed = t.record_bytes();
    EXPECT_EQ(slice(mixed, 4, 68), slice(polled_bytes(second), 0, 64));
    EXPECT_EQ(slice(mixed, 68, 98), slice(polled_bytes(first), 64, 94));

    const std::size_t before_restart = t.host.requests.size();
    t.host.lose_pending();
    EXPECT_EQ(t.device.RefreshStatus(), 1);
    EXPECT_EQ(t.host.requests[before_restart].request.address, 0);
    EXPECT_EQ(t.host.requests[before_restart].request.count, 19);
    EXPECT_EQ(t.host.requests[before_restart].tab, 11);
    t.host.drain(third);
    ASSERT_EQ(t.host.published.size(), 2u);
    EXPECT_EQ(slice(t.host.published[1].bytes, 4, 98), polled_bytes(third));
}

// A second response under tag 15 stores alarm_clear again and completes another cycle.
TEST_F(PollCycle, SecondFinalResponseCompletesAgain)
{
    auto registers = distinct_registers();
    t.device.RefreshStatus();
    t.host.drain(registers);
    EXPECT_EQ(t.host.respond({0xBEEF}), 0);
    EXPECT_EQ(t.device.record.alarm_clear, 0xBEEF);
    EXPECT_EQ(t.host.published.size(), 2u);
    EXPECT_EQ(t.host.history.size(), 2u);
    EXPECT_EQ(t.host.requests.size(), 5u);
}

// RefreshStatus starts at tag 11 whatever tag was left behind.
TEST_F(PollCycle, RefreshStatusRestartsFromAnyTag)
{
    for (int tag : {0, 13, 15, 106, 310}) {
        t.host.clear();
        t.device.current_tab = tag;
        EXPECT_EQ(t.device.RefreshStatus(), 1);
        EXPECT_EQ(t.device.current_tab, 11);
        ASSERT_EQ(t.host.requests.size(), 1u);
        EXPECT_EQ(t.host.requests[0].request.address, 0);
        EXPECT_EQ(t.host.requests[0].tab, 11);
    }
}

// A Modbus error reported through on_error changes neither the tag nor the record.
TEST_F(PollCycle, ErrorHookChangesNothing)
{
    t.device.RefreshStatus();
    const auto before = t.record_bytes();
    testing_support::StdoutCapture capture;
    EXPECT_EQ(t.device.on_error(), 0);
    EXPECT_EQ(capture.text(), "SPModbus get error\n");
    EXPECT_EQ(t.device.current_tab, 11);
    EXPECT_EQ(t.record_bytes(), before);
}

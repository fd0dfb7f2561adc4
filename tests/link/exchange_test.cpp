// The host's loop (run_exchange) on a real link: a device's requests go out one by one,
// each reply is delivered to the device, and a failure ends the exchange.
#include <gtest/gtest.h>

#include <atomic>

#include "device/hr31vnt.h"
#include "device_under_test.h"
#include "fake_rtu_unit.h"
#include "standin/exchange.h"
#include "standin/recording_host.h"
#include "stdout_capture.h"

using modbus_line::LinkError;
using testing_support::Bytes;
using testing_support::FakeRtuUnit;
using testing_support::rtu_settings;

namespace {

// A unit that answers reads from `bank`, and is silent to reads of `silent_first` while
// `faulty` is set.
FakeRtuUnit::Answer unit_answer(const std::vector<std::uint16_t>& bank, int silent_first,
                                const std::atomic<bool>& faulty)
{
    return [&bank, silent_first, &faulty](const Bytes& req) -> std::optional<Bytes> {
        const int first = req[2] << 8 | req[3];
        if (faulty && first == silent_first) return std::nullopt;
        return testing_support::read_reply(req, bank);
    };
}

// The record's bytes 4 to 97 as a unit holding `bank` fills them: the five blocks,
// each word least significant byte first.
std::vector<unsigned char> polled_bytes(const std::vector<std::uint16_t>& bank)
{
    std::vector<unsigned char> bytes;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        for (int r = block.first_register; r < block.first_register + block.count; ++r) {
            bytes.push_back(static_cast<unsigned char>(bank[r] & 0xFF));
            bytes.push_back(static_cast<unsigned char>(bank[r] >> 8));
        }
    return bytes;
}

// The host's side of a line as the runtime keeps it: the devices' requests wait in a
// queue until the host's loop puts them on the link.
struct QueueingMaster : standin::ModbusMaster {
    void submit(standin::QueuedRequest request) override { queue.push_back(std::move(request)); }

    standin::ExchangeReport run(modbus_line::ModbusLink& link, int retries = 0)
    {
        return standin::run_exchange(
            queue,
            [&link](const modbus_line::ModbusRequest& request) {
                return link.execute(testing_support::fake_unit_slave, request);
            },
            retries);
    }

    std::deque<standin::QueuedRequest> queue;
};

struct LinkedDevice {
    explicit LinkedDevice(const std::string& device_path) : link(rtu_settings(device_path))
    {
        standin::attach(device, &host, &master);
    }

    standin::ExchangeReport poll(int retries = 0)
    {
        testing_support::StdoutCapture quiet;
        device.RefreshStatus();
        auto report = master.run(link, retries);
        printed = quiet.text();
        return report;
    }

    HR31VNT device;
    standin::RecordingHost host;  // the device's host side only; the master is the link
    modbus_line::ModbusLink link;
    QueueingMaster master;
    std::string printed;
};

}  // namespace

// One cycle walks the five reads on the wire, in order, and the record handed to the
// host holds the unit's registers.
TEST(Exchange, CycleOverTheLink)
{
    const auto bank = testing_support::distinct_registers();
    const std::atomic<bool> faulty{false};
    FakeRtuUnit unit(unit_answer(bank, -1, faulty));
    LinkedDevice d(unit.path());

    const standin::ExchangeReport report = d.poll();

    EXPECT_EQ(report.failure(), nullptr);
    ASSERT_EQ(report.transactions.size(), 5u);
    const auto requests = unit.requests();
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        const hr31vnt::ReadBlock& block = hr31vnt::read_blocks[i];
        EXPECT_EQ(requests[i],
                  modbus_line::with_rtu_crc({1, 3, 0, static_cast<std::uint8_t>(block.first_register),
                                         0, static_cast<std::uint8_t>(block.count)}));
    }
    ASSERT_EQ(d.host.published.size(), 1u);
    const auto& record = d.host.published[0].bytes;
    ASSERT_EQ(record.size(), 105u);
    EXPECT_EQ(std::vector<unsigned char>(record.begin() + 4, record.begin() + 98),
              polled_bytes(bank));
    EXPECT_EQ(report.budget().characters, 159u);
    EXPECT_EQ(report.budget().frames, 10u);
}

// A read that gets no reply calls on_error and ends the cycle there with nothing handed
// to the host; the next cycle, after the line has settled, completes.
TEST(Exchange, FailureEndsTheCycleAndTheNextOneRecovers)
{
    const auto bank = testing_support::distinct_registers();
    std::atomic<bool> faulty{true};
    FakeRtuUnit unit(unit_answer(bank, 45, faulty));
    LinkedDevice d(unit.path());

    const standin::ExchangeReport broken = d.poll();
    ASSERT_NE(broken.failure(), nullptr);
    EXPECT_EQ(broken.transactions.size(), 3u);
    EXPECT_EQ(broken.failure()->request.address, 45);
    EXPECT_EQ(broken.failure()->outcome.error, LinkError::timeout);
    EXPECT_EQ(d.printed, "SPModbus get error\n");
    EXPECT_TRUE(d.host.published.empty());
    EXPECT_TRUE(d.host.history.empty());
    EXPECT_TRUE(d.master.queue.empty());

    faulty = false;
    const standin::ExchangeReport recovered = d.poll();
    EXPECT_EQ(recovered.failure(), nullptr);
    EXPECT_EQ(recovered.transactions.size(), 5u);
    ASSERT_EQ(d.host.history.size(), 1u);
    EXPECT_EQ(
        std::vector<unsigned char>(d.host.history[0].begin() + 4, d.host.history[0].begin() + 98),
        polled_bytes(bank));
}

namespace {

// A Modbus device that queues two writes at once, to show what a failure drops.
class TwoWrites : public SPModbus {
public:
    bool LoadFromCache(const unsigned char*, int) override { return false; }
    int DeviceIoControl(int, const void*, int, void*, int, int&) override { return 0; }
    void RoundDone() override {}
    int process_payload(tab_type, unsigned int) override
    {
        ++delivered;
        return 0;
    }
    int on_error() override
    {
        ++errors;
        return 0;
    }
    int delivered = 0;
    int errors = 0;
};

}  // namespace

// Requests queued behind a failed one are dropped, not sent.
TEST(Exchange, RequestsBehindAFailureAreDropped)
{
    FakeRtuUnit unit([](const Bytes& req) -> std::optional<Bytes> {
        if (req[3] == 1) return modbus_line::with_rtu_crc({1, 0x86, 2});
        return modbus_line::with_rtu_crc(Bytes(req.begin(), req.begin() + 6));
    });
    modbus_line::ModbusLink link(rtu_settings(unit.path()));
    QueueingMaster master;
    TwoWrites device;
    standin::attach(device, nullptr, &master);

    device.modbus_write_register(1, 5);
    device.modbus_write_register(2, 6);
    const standin::ExchangeReport report = master.run(link);

    EXPECT_EQ(unit.requests().size(), 1u);
    EXPECT_EQ(report.dropped, 1u);
    EXPECT_EQ(device.errors, 1);
    EXPECT_EQ(device.delivered, 0);
    ASSERT_NE(report.failure(), nullptr);
    EXPECT_EQ(report.failure()->outcome.exception_code, 2);
}

// Which failures a read is sent again for: a reply missing, garbled or not answering it,
// a collision, a broken link (it reconnects), a busy unit; never a unit's other
// exceptions, a link that cannot be opened, or any write.
TEST(Exchange, WhatIsWorthRetrying)
{
    modbus_line::ModbusRequest read;
    read.count = 1;
    modbus_line::ModbusRequest write;
    write.function = modbus_line::ModbusFunction::write_single_register;
    write.count = 1;
    write.values = {1};
    const auto failed = [](LinkError error, int code = 0) {
        modbus_line::LinkOutcome outcome;
        outcome.error = error;
        outcome.exception_code = code;
        return outcome;
    };
    const struct {
        const modbus_line::ModbusRequest& request;
        modbus_line::LinkOutcome outcome;
        bool retried;
    } cases[] = {
        {read, failed(LinkError::timeout), true},
        {read, failed(LinkError::bad_crc), true},
        {read, failed(LinkError::bad_reply), true},
        {read, failed(LinkError::collision), true},
        {read, failed(LinkError::broken), true},
        {read, failed(LinkError::exception, 6), true},
        {read, failed(LinkError::exception, 2), false},
        {read, failed(LinkError::exception, 11), false},
        {read, failed(LinkError::open_failed), false},
        {read, failed(LinkError::unsupported), false},
        {read, failed(LinkError::bad_request), false},
        {write, failed(LinkError::timeout), false},
        {write, failed(LinkError::exception, 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(modbus_line::link_error_name(c.outcome.error)) + " " +
                     std::to_string(c.outcome.exception_code) +
                     (&c.request == &write ? " write" : " read"));
        EXPECT_EQ(standin::worth_retrying(c.request, c.outcome), c.retried);
    }
}

// A read whose reply is lost once, or that a busy unit refuses once, is sent again and
// the cycle completes with the unit's registers, each attempt on the wire and in the
// report; without retries the same cycle fails at that read.
TEST(Exchange, ReadsAreSentAgainUpToTheRetries)
{
    const auto bank = testing_support::distinct_registers();
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy once" : "lost once");
        for (const int retries : {0, 1}) {
            SCOPED_TRACE(std::to_string(retries) + " retries");
            std::atomic<int> reads_of_45{0};
            FakeRtuUnit unit([&](const Bytes& req) -> std::optional<Bytes> {
                const int first = req[2] << 8 | req[3];
                if (first == 45 && reads_of_45++ == 0) {
                    if (!busy) return std::nullopt;
                    return modbus_line::with_rtu_crc({1, 0x83, 6});
                }
                return testing_support::read_reply(req, bank);
            });
            LinkedDevice d(unit.path());
            const standin::ExchangeReport report = d.poll(retries);
            EXPECT_EQ(report.retries, static_cast<std::size_t>(retries));
            EXPECT_EQ(unit.requests().size(), retries == 0 ? 3u : 6u);
            EXPECT_EQ(report.transactions.size(), unit.requests().size());
            if (retries == 0) {
                ASSERT_NE(report.failure(), nullptr);
                EXPECT_EQ(report.failure()->request.address, 45);
                continue;
            }
            EXPECT_EQ(report.failure(), nullptr);
            ASSERT_EQ(d.host.history.size(), 1u);
            EXPECT_EQ(std::vector<unsigned char>(d.host.history[0].begin() + 4,
                                                 d.host.history[0].begin() + 98),
                      polled_bytes(bank));
        }
    }
}

// A write that gets no answer is sent once, however many retries the line allows: it may
// have been carried out, and its verdict says what came back.
TEST(Exchange, WritesAreNeverSentAgain)
{
    FakeRtuUnit unit([](const Bytes&) -> std::optional<Bytes> { return std::nullopt; });
    modbus_line::ModbusLink link(rtu_settings(unit.path()));
    QueueingMaster master;
    TwoWrites device;
    standin::attach(device, nullptr, &master);
    device.modbus_write_register(1, 5);
    const standin::ExchangeReport report = master.run(link, 3);
    EXPECT_EQ(unit.requests().size(), 1u);
    EXPECT_EQ(report.retries, 0u);
    EXPECT_EQ(device.errors, 1);
}

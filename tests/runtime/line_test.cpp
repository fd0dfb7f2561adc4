// A line of units: devices from one provider, each on its own slave address, polled in
// turn over one bus; a failing unit costs its own turn only; outside requests run on the
// line's thread.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <thread>
#include <set>

#include "control/control_protocol.h"
#include "device/hr31vnt_data.h"
#include "device/register_map.h"
#include "fake_bus.h"
#include "plugin_library.h"
#include "runtime/control_session.h"
#include "runtime/line.h"
#include "status/document_members.h"

#include <json/reader.h>
#include "stdout_capture.h"

using runtime::Line;
using runtime::UnitAccess;
using testing_support::FakeBus;
using testing_support::marked_registers;

namespace {

constexpr int reads_per_cycle = static_cast<int>(hr31vnt::read_blocks.size());

Json::Value unit_config(int slave)
{
    Json::Value config;
    config["appSetting"]["b_mode"] = 1;
    config["modbus"]["slave"] = slave;
    return config;
}

// The record a unit holding `registers` publishes: its device id, then the five blocks,
// each word least significant byte first (the update time is not compared).
std::vector<unsigned char> expected_polled_part(unsigned device_id,
                                                const std::vector<std::uint16_t>& registers)
{
    std::vector<unsigned char> bytes(4);
    std::memcpy(bytes.data(), &device_id, 4);
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        for (int r = block.first_register; r < block.first_register + block.count; ++r) {
            bytes.push_back(static_cast<unsigned char>(registers[r] & 0xFF));
            bytes.push_back(static_cast<unsigned char>(registers[r] >> 8));
        }
    return bytes;
}

std::vector<unsigned char> polled_part(const std::vector<unsigned char>& record)
{
    const std::size_t end = offsetof(HR31VNT_Data_t, update_time);
    if (record.size() < end) return record;
    return {record.begin(), record.begin() + end};
}

// A line on a fake bus with one unit per slave given, device id 100 + slave, every unit
// made by the same provider.
struct LineFixture {
    explicit LineFixture(const std::vector<int>& slaves, Line::Options options = {},
                         runtime::BackOff back_off = {})
    {
        auto owned = std::make_unique<FakeBus>();
        bus = owned.get();
        line = std::make_unique<Line>(std::move(owned), std::move(options));
        providers = testing_support::PluginLibrary::instance().get_providers();
        const auto& provider = dynamic_cast<const QDXSPDeviceProvider&>(*providers.at(0));
        for (const int slave : slaves) {
            bus->serve(slave, marked_registers(slave));
            line->add_unit(provider, 100 + static_cast<unsigned>(slave), unit_config(slave), back_off);
        }
    }

    void rounds(int count)
    {
        for (int n = 0; n < count; ++n)
            for (std::size_t u = 0; u < line->size(); ++u) line->run_cycle(u);
    }

    testing_support::StdoutCapture quiet;  // the devices' diagnostic lines
    std::vector<std::shared_ptr<Provider>> providers;
    FakeBus* bus = nullptr;
    std::unique_ptr<Line> line;
};

// A raw single-register write through the device, as request 206 takes it: register, value.
int write_through_device(UnitAccess& unit, int reg, int value)
{
    const unsigned char payload[4] = {static_cast<unsigned char>(reg), static_cast<unsigned char>(reg >> 8),
                                      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8)};
    int length = 0;
    unit.device().DeviceIoControl(hr31vnt::control::raw_single, payload, 4, nullptr, 0, length);
    unit.run_exchange();
    unsigned char output[4] = {};
    unit.device().DeviceIoControl(0, nullptr, 0, output, 4, length);
    std::int32_t result = 0;
    std::memcpy(&result, output, 4);
    return result;
}

}  // namespace

// Eight devices of one provider, interleaved on one line, each get their own unit's
// registers and their own device id, and the bus sees their cycles strictly in turn.
TEST(Line, EightDevicesOfOneProviderShareNothing)
{
    const std::vector<int> slaves{1, 2, 3, 4, 5, 6, 7, 8};
    LineFixture f(slaves);
    f.rounds(2);

    std::vector<int> expected_order;
    for (int round = 0; round < 2; ++round)
        for (const int slave : slaves) expected_order.insert(expected_order.end(), reads_per_cycle, slave);
    EXPECT_EQ(f.bus->slaves(), expected_order);
    EXPECT_EQ(f.bus->overlaps(), 0);

    for (std::size_t u = 0; u < slaves.size(); ++u) {
        const auto snapshot = f.line->snapshot(u);
        SCOPED_TRACE("slave " + std::to_string(slaves[u]));
        EXPECT_EQ(snapshot->slave, slaves[u]);
        EXPECT_EQ(snapshot->cycles, 2u);
        EXPECT_EQ(snapshot->completed, 2u);
        EXPECT_EQ(polled_part(snapshot->record),
                  expected_polled_part(100 + static_cast<unsigned>(slaves[u]), marked_registers(slaves[u])));
    }
}

// A write through one unit's device reaches that unit only: no other unit's registers,
// control result or record changes.
TEST(Line, WriteToOneUnitChangesNoOther)
{
    LineFixture f({1, 2, 3});
    f.rounds(1);
    UnitAccess middle = f.line->access(1);
    EXPECT_EQ(write_through_device(middle, hr31vnt::control::setpoint_register, 250),
              hr31vnt::control::result_confirmed);
    f.rounds(1);

    auto changed = marked_registers(2);
    changed[hr31vnt::control::setpoint_register] = 250;
    EXPECT_EQ(f.bus->bank(2), changed);
    EXPECT_EQ(polled_part(f.line->snapshot(1)->record), expected_polled_part(102, changed));
    for (const int other : {1, 3}) {
        SCOPED_TRACE("slave " + std::to_string(other));
        const std::size_t u = other == 1 ? 0 : 2;
        EXPECT_EQ(f.bus->bank(other), marked_registers(other));
        EXPECT_EQ(polled_part(f.line->snapshot(u)->record),
                  expected_polled_part(100 + static_cast<unsigned>(other), marked_registers(other)));
        unsigned char output[4] = {};
        int length = 0;
        f.line->access(u).device().DeviceIoControl(0, nullptr, 0, output, 4, length);
        std::int32_t result = 0;
        std::memcpy(&result, output, 4);
        EXPECT_EQ(result, hr31vnt::control::result_pending);
    }
}

// A silent unit fails its own cycle after its first request, counted by reason; the
// units around it complete every cycle with their own records, and it recovers by itself.
TEST(Line, MutedUnitCostsItsOwnCycleOnly)
{
    LineFixture f({1, 2, 3});
    f.bus->mute(2, true);
    f.rounds(3);

    std::vector<int> one_round(reads_per_cycle, 1);
    one_round.push_back(2);
    one_round.insert(one_round.end(), reads_per_cycle, 3);
    std::vector<int> expected;
    for (int n = 0; n < 3; ++n) expected.insert(expected.end(), one_round.begin(), one_round.end());
    EXPECT_EQ(f.bus->slaves(), expected);

    const auto muted = f.line->snapshot(1);
    EXPECT_EQ(muted->cycles, 3u);
    EXPECT_EQ(muted->completed, 0u);
    EXPECT_EQ(muted->failures, (std::map<std::string, std::uint64_t>{{"timeout", 3}}));
    EXPECT_EQ(muted->last_failure, "no reply from slave 2");
    EXPECT_TRUE(muted->record.empty());
    EXPECT_FALSE(muted->data_age());
    for (const std::size_t u : {0u, 2u}) {
        const auto other = f.line->snapshot(u);
        EXPECT_EQ(other->completed, 3u);
        EXPECT_TRUE(other->failures.empty());
        EXPECT_EQ(polled_part(other->record),
                  expected_polled_part(100 + static_cast<unsigned>(other->slave), marked_registers(other->slave)));
    }

    f.bus->mute(2, false);
    EXPECT_TRUE(f.line->run_cycle(1).completed);
    const auto recovered = f.line->snapshot(1);
    EXPECT_EQ(recovered->completed, 1u);
    EXPECT_TRUE(recovered->data_age());
    EXPECT_EQ(recovered->last_failure, "no reply from slave 2");  // kept for the record
}

// A line with a document reader hands each unit's own document in its snapshot, the
// text request 801 gives for the record just published, and keeps the last one through
// a failed cycle; a line without one keeps none.
TEST(Line, SnapshotCarriesTheDocumentOfItsRecord)
{
    Line::Options options;
    options.read_document = runtime::read_document;
    LineFixture f({1, 2}, options);
    auto second_unit = marked_registers(2);
    second_unit[hr31vnt::control::setpoint_register] = 250;
    f.bus->serve(2, second_unit);
    f.rounds(1);
    for (std::size_t u = 0; u < 2; ++u) {
        const auto snapshot = f.line->snapshot(u);
        Json::Value document;
        ASSERT_TRUE(Json::Reader().parse(snapshot->document, document)) << snapshot->document;
        std::vector<unsigned char> text(16384);
        int length = 0;
        UnitAccess unit = f.line->access(u);
        ASSERT_EQ(unit.device().DeviceIoControl(hr31vnt::control::document_text, nullptr, 0,
                                                text.data(), static_cast<int>(text.size()), length),
                  0);
        std::string expected(text.begin(), text.begin() + length);
        while (!expected.empty() && expected.back() == '\n') expected.pop_back();
        EXPECT_EQ(snapshot->document, expected);
    }
    const char* setpoint_key = hr31vnt::document::named("ret_temp_set").key;
    Json::Value second;
    Json::Reader().parse(f.line->snapshot(1)->document, second);
    EXPECT_DOUBLE_EQ(second[setpoint_key].asDouble(), 25.0);

    const std::string kept = f.line->snapshot(0)->document;
    f.bus->mute(1, true);
    EXPECT_FALSE(f.line->run_cycle(0).completed);
    EXPECT_EQ(f.line->snapshot(0)->document, kept);

    LineFixture without({1});
    without.rounds(1);
    EXPECT_TRUE(without.line->snapshot(0)->document.empty());
}

// A unit whose address is taken or whose host keys are unusable is refused with a
// message naming it; the line keeps the units it had.
TEST(Line, RefusesUnitsItCannotAddress)
{
    LineFixture f({1});
    const auto& provider = dynamic_cast<const QDXSPDeviceProvider&>(*f.providers.at(0));
    Json::Value not_object = unit_config(2);
    not_object["modbus"] = 2;
    const struct {
        Json::Value config;
        std::string message;
    } cases[] = {
        {unit_config(1), "unit 2 (device 7): slave 1 is on the line already"},
        {unit_config(0), "unit 2 (device 7): \"modbus\" \"slave\" 0 is not an address from 1 to 247"},
        {not_object, "unit 2 (device 7): \"modbus\" is not an object"},
    };
    for (const auto& c : cases) {
        try {
            f.line->add_unit(provider, 7, c.config);
            ADD_FAILURE() << "accepted " << c.config.toStyledString();
        } catch (const runtime::UnitError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_EQ(f.line->size(), 1u);
}

// Once started, the line calls its bus (and so its devices) from its own thread only,
// and an outside request runs there too, between turns, its result handed back.
TEST(LineThread, OutsideRequestsRunOnTheLinesThread)
{
    Line::Options options;
    options.round_interval = std::chrono::milliseconds(2);
    LineFixture f({4, 9}, options);
    f.line->start();
    auto request = f.line->post(1, [](UnitAccess& unit) {
        return std::make_pair(std::this_thread::get_id(),
                              write_through_device(unit, hr31vnt::control::setpoint_register, 240));
    });
    const auto [thread, result] = request.get();
    f.line->stop();

    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(result, hr31vnt::control::result_confirmed);
    EXPECT_EQ(f.bus->bank(9)[hr31vnt::control::setpoint_register], 240);
    EXPECT_EQ(f.bus->bank(4), marked_registers(4));
    for (const FakeBus::Call& call : f.bus->calls()) EXPECT_EQ(call.thread, thread);
    EXPECT_EQ(f.bus->overlaps(), 0);
    EXPECT_THROW(f.line->post(2, [](UnitAccess&) {}), std::out_of_range);
}

// Two lines run side by side, each on its own thread, each polling its own units with
// their own records; neither line's bus ever has two requests out at once.
TEST(LineThread, TwoLinesRunSideBySide)
{
    Line::Options options;
    options.round_interval = std::chrono::milliseconds(1);
    LineFixture first({1, 2}, options);
    LineFixture second({1, 3}, options);
    first.line->start();
    second.line->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto enough = [](const LineFixture& f) {
        for (std::size_t u = 0; u < f.line->size(); ++u)
            if (f.line->snapshot(u)->completed < 5) return false;
        return true;
    };
    while ((!enough(first) || !enough(second)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.line->stop();
    second.line->stop();

    std::set<std::thread::id> threads;
    for (const LineFixture* f : {&first, &second}) {
        ASSERT_TRUE(enough(*f));
        EXPECT_EQ(f->bus->overlaps(), 0);
        std::set<std::thread::id> own;
        for (const FakeBus::Call& call : f->bus->calls()) own.insert(call.thread);
        EXPECT_EQ(own.size(), 1u);
        threads.insert(own.begin(), own.end());
        for (std::size_t u = 0; u < f->line->size(); ++u) {
            const auto s = f->line->snapshot(u);
            EXPECT_EQ(polled_part(s->record),
                      expected_polled_part(100 + static_cast<unsigned>(s->slave), marked_registers(s->slave)));
        }
    }
    EXPECT_EQ(threads.size(), 2u);
}

// A unit that fails `offline_after` cycles in a row goes offline and is left out of the
// rounds until its wait is over: at first the poll interval, at least a second, then
// twice as long after each failed attempt, at most `offline_retry`. A completed cycle
// (here one a write runs) brings it online at once. The unit beside it keeps every turn.
TEST(Line, DeadUnitIsLeftOutUntilItsWaitIsOver)
{
    using namespace std::chrono_literals;
    Line::Options options;
    options.round_interval = 0ms;
    LineFixture f({1, 2}, options, runtime::BackOff{2, 3s});
    f.bus->mute(2, true);
    const auto round = [&f] {
        std::vector<bool> cycled;
        for (std::size_t u = 0; u < f.line->size(); ++u) cycled.push_back(f.line->run_turn(u).has_value());
        return cycled;
    };
    EXPECT_EQ(round(), (std::vector<bool>{true, true}));
    EXPECT_EQ(f.line->snapshot(1)->state(), runtime::UnitSnapshot::State::unknown);
    EXPECT_EQ(round(), (std::vector<bool>{true, true}));
    const auto offline = f.line->snapshot(1);
    EXPECT_TRUE(offline->offline);
    EXPECT_EQ(offline->state(), runtime::UnitSnapshot::State::offline);
    EXPECT_EQ(offline->failed_in_a_row, 2u);
    EXPECT_EQ(offline->offline_wait, 1s);
    EXPECT_EQ(round(), (std::vector<bool>{true, false}));

    std::this_thread::sleep_for(1s);
    EXPECT_EQ(round(), (std::vector<bool>{true, true}));  // asked again, in vain
    EXPECT_EQ(f.line->snapshot(1)->offline_wait, 2s);
    EXPECT_EQ(round(), (std::vector<bool>{true, false}));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(round(), (std::vector<bool>{true, true}));
    EXPECT_EQ(f.line->snapshot(1)->offline_wait, 3s);  // no longer than offline_retry

    f.bus->mute(2, false);
    EXPECT_TRUE(f.line->run_cycle(1).completed);
    const auto back = f.line->snapshot(1);
    EXPECT_FALSE(back->offline);
    EXPECT_EQ(back->state(), runtime::UnitSnapshot::State::online);
    EXPECT_EQ(back->failed_in_a_row, 0u);
    EXPECT_EQ(round(), (std::vector<bool>{true, true}));
    EXPECT_EQ(f.line->snapshot(0)->failures.size(), 0u);
}

// With an offline_retry of 0 an offline unit is still asked in every round.
TEST(Line, NoBackOffAsksAnOfflineUnitEveryRound)
{
    LineFixture f({1}, {}, runtime::BackOff{1, std::chrono::seconds(0)});
    f.bus->mute(1, true);
    for (int n = 0; n < 3; ++n) EXPECT_TRUE(f.line->run_turn(0).has_value());
    EXPECT_TRUE(f.line->snapshot(0)->offline);
    EXPECT_EQ(f.line->snapshot(0)->cycles, 3u);
}

// A line whose every unit is offline waits for the first to be due instead of going
// round and round: it asks its one dead unit at once, then again only after its first
// wait of a second, and spends next to no time on the processor meanwhile. The second
// ask is waited for, and the line stopped then, two seconds before a third is due.
TEST(LineThread, AllUnitsOfflineLeaveTheLineIdle)
{
    Line::Options options;
    options.round_interval = std::chrono::milliseconds(0);
    LineFixture f({1}, options, runtime::BackOff{1, std::chrono::seconds(60)});
    f.bus->mute(1, true);
    timespec cpu_before{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before);
    const auto started = std::chrono::steady_clock::now();
    f.line->start();
    const auto deadline = started + std::chrono::seconds(20);
    while (f.bus->calls().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto asked_again = std::chrono::steady_clock::now() - started;
    f.line->stop();
    EXPECT_GE(asked_again, std::chrono::seconds(1));
    timespec cpu_after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after);
    const double cpu_s = static_cast<double>(cpu_after.tv_sec - cpu_before.tv_sec) +
                         static_cast<double>(cpu_after.tv_nsec - cpu_before.tv_nsec) / 1e9;
    EXPECT_EQ(f.bus->calls().size(), 2u);
    EXPECT_LT(cpu_s, 0.5);
}

// A snapshot's values are stale once the unit is offline or its record is older than the
// unit's stale-after time, live otherwise; before the first record they are neither. By
// default that time is three poll intervals, never under ten seconds.
TEST(UnitSnapshot, StaleWhenOfflineOrOlderThanItsStaleAfter)
{
    using namespace std::chrono_literals;
    EXPECT_EQ(runtime::default_stale_after(0ms), 10s);
    EXPECT_EQ(runtime::default_stale_after(1000ms), 10s);
    EXPECT_EQ(runtime::default_stale_after(3400ms), 10200ms);
    EXPECT_EQ(runtime::default_stale_after(60000ms), 180s);

    const auto now = std::chrono::steady_clock::now();
    const struct {
        const char* what;
        bool record;
        std::chrono::steady_clock::duration age;
        bool offline;
        bool stale;
        bool live;
    } cases[] = {
        {"no record yet", false, 0s, false, false, false},
        {"no record yet, offline", false, 0s, true, false, false},
        {"fresh", true, 1s, false, false, true},
        {"as old as stale_after", true, 5s, false, false, true},
        {"older than stale_after", true, 5001ms, false, true, false},
        {"fresh but offline", true, 1s, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::UnitSnapshot s;
        if (c.record) s.record = {1, 2};
        s.record_steady = now - c.age;
        s.offline = c.offline;
        EXPECT_EQ(s.stale(5s, now), c.stale);
        EXPECT_EQ(s.live(5s, now), c.live);
    }
}

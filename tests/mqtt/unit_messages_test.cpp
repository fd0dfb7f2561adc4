// What the broker is told of each unit, made from its snapshots without a broker: each
// change once, availability from the record's age, what a republish sends again and how
// a new list of units changes what is announced.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"
#include "mqtt/unit_messages.h"
#include "status/document_members.h"

using namespace gateway_mqtt;
using namespace std::chrono_literals;

namespace {

namespace doc = hr31vnt::document;
using Steady = std::chrono::steady_clock;

constexpr auto stale_after = 5s;
const std::string document = R"({"a":1})";

// The alarms of the unit data record, in the order of their names.
std::vector<const doc::Member*> alarm_members()
{
    std::vector<const doc::Member*> alarms;
    for (const doc::Member* m : doc::members)
        if (m->kind == doc::ValueKind::alarm_flag) alarms.push_back(m);
    std::sort(alarms.begin(), alarms.end(),
              [](const doc::Member* a, const doc::Member* b) { return std::string(a->name) < b->name; });
    return alarms;
}

// A snapshot after a completed cycle whose record was made at `made`, with `raised` (an
// alarm of the status block) the only alarm flag set; none: nullptr.
std::shared_ptr<const runtime::UnitSnapshot> cycle(Steady::time_point made, const doc::Member* raised = nullptr)
{
    auto s = std::make_shared<runtime::UnitSnapshot>();
    s->cycles = s->completed = 1;
    s->last_completed = true;
    s->record.assign(sizeof(HR31VNT_Data_t), 0);
    if (raised != nullptr) {
        const std::size_t at = hr31vnt::read_blocks[0].record_offset + 2 * static_cast<std::size_t>(raised->register_number);
        const unsigned word = 1u << raised->bit;
        s->record[at] = static_cast<unsigned char>(word & 0xFF);
        s->record[at + 1] = static_cast<unsigned char>(word >> 8);
    }
    s->record_steady = made;
    s->record_time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(made.time_since_epoch()));
    s->document = document;
    return s;
}

// Each message as "KIND TOPIC PAYLOAD", the time member left out of a state.
std::vector<std::string> described(const std::vector<Outgoing>& made)
{
    std::vector<std::string> out;
    for (const Outgoing& m : made) {
        EXPECT_TRUE(m.message.retain) << m.message.topic;
        const std::string payload = m.kind == Kind::state ? "STATE" : m.message.payload;
        out.push_back(std::string(kind_name(m.kind)) + " " + m.message.topic + " " + payload);
    }
    return out;
}

struct OneUnit {
    OneUnit() : units(settings, {BrokerUnit{"room-a", "line-1", 3, stale_after}}) {}

    // What the snapshot makes at `now`, described.
    std::vector<std::string> update(std::shared_ptr<const runtime::UnitSnapshot> s, Steady::time_point now)
    {
        std::vector<Outgoing> made;
        units.update(0, std::move(s), now, made);
        return described(made);
    }
    std::vector<std::string> age(Steady::time_point now)
    {
        std::vector<Outgoing> made;
        units.age(now, made);
        return described(made);
    }

    Settings settings;
    UnitMessages units;
};

std::vector<std::string> alarms_described(const char* payload)
{
    std::vector<std::string> out;
    for (const doc::Member* m : alarm_members())
        out.push_back(std::string("alarm hr31vnt/room-a/alarm/") + m->name + " " + payload);
    return out;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// A unit's first record makes its availability, its state and every alarm; after that a
// new record makes its state alone, and an alarm that changes with it that alarm alone,
// once; a snapshot of a record already made makes nothing.
TEST(MqttUnitMessages, EachChangeIsMadeOnce)
{
    OneUnit one;
    const doc::Member* alarm = &doc::named("ret_temp_high");
    const std::string alarm_topic = std::string("hr31vnt/room-a/alarm/") + alarm->name;
    const Steady::time_point t0 = Steady::now();
    const auto first = cycle(t0);
    EXPECT_EQ(one.update(first, t0), joined({"availability hr31vnt/room-a/availability online",
                                             "state hr31vnt/room-a/state STATE"},
                                            alarms_described("OFF")));
    EXPECT_EQ(one.update(first, t0 + 1s), std::vector<std::string>{});
    EXPECT_EQ(one.update(cycle(t0 + 1s), t0 + 1s), std::vector<std::string>{"state hr31vnt/room-a/state STATE"});
    EXPECT_EQ(one.update(cycle(t0 + 2s, alarm), t0 + 2s),
              (std::vector<std::string>{"state hr31vnt/room-a/state STATE", "alarm " + alarm_topic + " ON"}));
    EXPECT_EQ(one.update(cycle(t0 + 3s, alarm), t0 + 3s), std::vector<std::string>{"state hr31vnt/room-a/state STATE"});
    EXPECT_EQ(one.update(cycle(t0 + 4s), t0 + 4s),
              (std::vector<std::string>{"state hr31vnt/room-a/state STATE", "alarm " + alarm_topic + " OFF"}));
}

// The state carries its record's time first and the document as the snapshot holds it.
TEST(MqttUnitMessages, AStateIsTheDocumentWithItsRecordsTime)
{
    OneUnit one;
    const auto s = cycle(Steady::now());
    std::vector<Outgoing> made;
    one.units.update(0, s, s->record_steady, made);
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[1].kind, Kind::state);
    EXPECT_EQ(made[1].time, s->record_time);
    EXPECT_EQ(made[1].message.payload, with_time(document, s->record_time));
}

// Availability follows the record's age, not each cycle: a unit with no completed cycle
// yet says nothing; once its record is older than its stale-after it goes offline, once,
// with no cycle to tell, and online again with its next live record.
TEST(MqttUnitMessages, AvailabilityFollowsTheRecordsAge)
{
    OneUnit one;
    auto unknown = std::make_shared<runtime::UnitSnapshot>();
    unknown->cycles = 1;
    const Steady::time_point t0 = Steady::now();
    EXPECT_EQ(one.update(unknown, t0), std::vector<std::string>{});

    EXPECT_EQ(one.update(cycle(t0), t0).front(), "availability hr31vnt/room-a/availability online");
    EXPECT_EQ(one.age(t0 + stale_after / 2), std::vector<std::string>{});
    const std::vector<std::string> offline{"availability hr31vnt/room-a/availability offline"};
    EXPECT_EQ(one.age(t0 + stale_after + 1ms), offline);
    EXPECT_EQ(one.age(t0 + 2 * stale_after), std::vector<std::string>{});
    const Steady::time_point t1 = t0 + 2 * stale_after;
    EXPECT_EQ(one.update(cycle(t1), t1),
              (std::vector<std::string>{"availability hr31vnt/room-a/availability online",
                                        "state hr31vnt/room-a/state STATE"}));

    std::vector<Outgoing> farewell;
    one.units.farewell(farewell);
    EXPECT_EQ(described(farewell), offline);
    EXPECT_EQ(one.age(t1 + 2 * stale_after), std::vector<std::string>{});
}

// A republish sends each unit's availability, state and alarms as last made, retained,
// but leaves out every topic whose latest message the session delivered already.
TEST(MqttUnitMessages, ARepublishLeavesOutWhatTheSessionDelivered)
{
    OneUnit one;
    const doc::Member* alarm = &doc::named("ret_temp_high");
    const Steady::time_point t0 = Steady::now();
    one.update(cycle(t0), t0);
    const auto latest = cycle(t0 + 1s, alarm);
    one.update(latest, t0 + 1s);

    const auto topics = [](const std::vector<Message>& messages) {
        std::vector<std::string> out;
        for (const Message& m : messages) {
            EXPECT_TRUE(m.retain) << m.topic;
            out.push_back(m.topic + " " + m.payload);
        }
        return out;
    };
    std::vector<std::string> all{"hr31vnt/room-a/availability online",
                                 "hr31vnt/room-a/state " + with_time(document, latest->record_time)};
    for (const doc::Member* m : alarm_members())
        all.push_back(std::string("hr31vnt/room-a/alarm/") + m->name + (m == alarm ? " ON" : " OFF"));
    EXPECT_EQ(topics(one.units.republish({})), all);

    const std::string alarm_topic = std::string("hr31vnt/room-a/alarm/") + alarm->name;
    std::vector<std::string> rest;
    for (const std::string& t : all)
        if (t.rfind("hr31vnt/room-a/state ", 0) != 0 && t.rfind(alarm_topic + " ", 0) != 0) rest.push_back(t);
    EXPECT_EQ(topics(one.units.republish({"hr31vnt/room-a/state", alarm_topic})), rest);
}

// A new list of units: a unit renamed or removed is gone under its old name, a unit
// renamed, added or described otherwise is announced and starts with nothing made (its
// next record makes its availability and alarms again), an unchanged unit is neither.
TEST(MqttUnitMessages, ANewListAnnouncesWhatChanged)
{
    Settings settings;
    UnitMessages units(settings, {{"a", "line-1", 1}, {"b", "line-1", 2}, {"c", "line-1", 3}, {"d", "line-1", 4}});
    const Steady::time_point t0 = Steady::now();
    std::vector<Outgoing> made;
    for (std::size_t u = 0; u < 4; ++u) units.update(u, cycle(t0), t0, made);

    const UnitMessages::Change change =
        units.adopt({{"a", "line-1", 1}, {"b2", "line-1", 2}, {"c", "line-2", 3}, {"", "", 0}, {"e", "line-1", 5}});
    std::vector<std::string> gone;
    for (const BrokerUnit& u : change.gone) gone.push_back(u.name);
    EXPECT_EQ(gone, (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(change.announced, (std::vector<std::size_t>{1, 2, 4}));
    EXPECT_TRUE(units.discovery(3).empty());

    const auto kinds_made = [&](std::size_t u) {
        std::vector<Outgoing> out;
        units.update(u, cycle(t0 + 1s), t0 + 1s, out);
        std::set<Kind> made_kinds;
        for (const Outgoing& m : out) made_kinds.insert(m.kind);
        return made_kinds;
    };
    EXPECT_EQ(kinds_made(0), std::set<Kind>{Kind::state});
    const std::set<Kind> afresh{Kind::state, Kind::availability, Kind::alarm};
    EXPECT_EQ(kinds_made(1), afresh);
    EXPECT_EQ(kinds_made(2), afresh);
    EXPECT_EQ(kinds_made(3), std::set<Kind>{});
}

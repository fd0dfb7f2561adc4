// The fleet in memory: bounded by max_units, a unit beyond it not kept (said once) while
// its site's numbering goes on; what a unit shows follows the newest news of it, an
// alarm older than the state it was read from in the bucket set aside.
#include <gtest/gtest.h>

#include "fleet_view.h"
#include "mqtt/messages.h"

namespace {

using fleet::Address;
using fleet::Fleet;
using fleet::Kind;

const fleet::Time t0{std::chrono::seconds(1799056800)};

fleet::SiteHeaders numbered(std::uint64_t seq, fleet::Time time)
{
    fleet::SiteHeaders h;
    h.seq = seq;
    h.time = time;
    return h;
}

// Beyond max_units a new unit is not kept, said once; its message's number is still taken,
// so the site's next message makes no gap.
TEST(Fleet, KeepsNoMoreUnitsThanMaxUnits)
{
    std::vector<std::string> log;
    fleet::FleetSettings settings;
    settings.max_units = 2;
    Fleet fleet(settings, [&](const std::string& line) { log.push_back(line); });
    const auto online = [&](const std::string& unit, std::uint64_t seq) {
        return fleet.apply({"site-a", unit, Kind::availability, ""}, numbered(seq, t0), gateway_mqtt::online, t0);
    };
    EXPECT_EQ(online("u1", 1), Fleet::Applied::applied);
    EXPECT_EQ(online("u2", 2), Fleet::Applied::applied);
    EXPECT_EQ(online("u3", 3), Fleet::Applied::no_room);
    EXPECT_EQ(online("u4", 4), Fleet::Applied::no_room);
    EXPECT_EQ(online("u1", 5), Fleet::Applied::applied);
    EXPECT_EQ(fleet.unit_count(), 2u);
    EXPECT_EQ(log, std::vector<std::string>{"the fleet holds max_units 2 units: unit site-a/u3 and any other new one "
                                            "are not kept (raise max_units)"});
    fleet.read([](const Fleet::Sites& sites) {
        EXPECT_EQ(sites.at("site-a").numbering.missing_now(), 0u);
        EXPECT_EQ(sites.at("site-a").numbering.highest(), 5u);
        return 0;
    });
}

// A unit's alarms read from its state in the bucket stand until newer news; an alarm
// message older than that state is past and changes nothing; availability goes by its
// own time.
TEST(Fleet, FollowsTheNewestNewsOfAUnit)
{
    Fleet fleet({}, [](const std::string&) {});
    Json::Value document;
    document["AlertArray"][hr31vnt::document::named("smoke").key] = true;
    fleet.recover_state("site-a", "u1", document, t0, t0);
    const Address smoke{"site-a", "u1", Kind::alarm, "smoke"};
    const Address availability{"site-a", "u1", Kind::availability, ""};
    fleet.apply(smoke, numbered(1, t0 - std::chrono::seconds(5)), gateway_mqtt::alarm_off, t0);
    fleet.apply(availability, numbered(2, t0 + std::chrono::seconds(2)), gateway_mqtt::offline, t0);
    fleet.apply(availability, numbered(3, t0 + std::chrono::seconds(1)), gateway_mqtt::online, t0);
    const auto show = [&] {
        return fleet.read([&](const Fleet::Sites& sites) {
            const fleet::UnitView& u = sites.at("site-a").units.at("u1");
            return std::pair{u.alarms.count(), fleet.state_of(u, t0 + std::chrono::seconds(3))};
        });
    };
    EXPECT_EQ(show(), (std::pair{std::size_t{1}, fleet::UnitState::offline}));
    fleet.apply(smoke, numbered(4, t0 + std::chrono::seconds(4)), gateway_mqtt::alarm_off, t0);
    EXPECT_EQ(show().first, 0u);
}

}  // namespace

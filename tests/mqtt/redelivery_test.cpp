// hr31vnt-gateway against a broker of the test's own that redelivers what the gateway
// acknowledged, as a broker does once the acknowledgement was lost with the link: a
// command is carried out once, across a reconnection and a restart, over either protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "fixtures/files.h"
#include "gateway_process.h"
#include "scripted_broker.h"

using namespace fixtures;
using namespace testing_support;

namespace {

constexpr char setpoint[] = "site/room-a/set/setpoint";
constexpr char results[] = "site/room-a/result";
constexpr char commands[] = "site/room-a/set/+";

// A gateway on the simulator taking commands from `broker` (as client gw-1, under the
// prefix "site"), its state folder `state`, over MQTT `protocol`.
GatewayOptions options(const ScriptedBroker& broker, const TempDir& state, const std::string& protocol)
{
    GatewayOptions o;
    o.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(broker.port()) +
             R"(,"client_id":"gw-1","prefix":"site","commands":true,"protocol":")" + protocol +
             R"(","discovery_prefix":"","reconnect_max_seconds":1})";
    o.config = R"("state_folder":")" + state.path() + R"(",)";
    return o;
}

// Waits until the broker has `n` results of room-a; they, or none when they did not come.
std::vector<std::string> results_once(ScriptedBroker& broker, std::size_t n)
{
    if (!broker.wait_published(results, [&](const std::vector<std::string>& r) { return r.size() >= n; })) return {};
    return broker.published(results);
}

class CommandRedelivered : public testing::TestWithParam<std::string> {};

}  // namespace

// A command whose acknowledgement the broker never had is delivered again, with DUP and
// its packet id, once the gateway is back in the session the broker kept: after a cut,
// and after a restart of the gateway (what it carried out is in its state folder). Each
// time the gateway publishes the command's earlier result again, word for word, and the
// unit is written once.
TEST_P(CommandRedelivered, AfterALostAcknowledgementIsCarriedOutOnce)
{
    ScriptedBroker broker;
    const TempDir state;
    std::string first;
    {
        GatewayOnSim gateway(options(broker, state, GetParam()));
        ASSERT_TRUE(gateway.wait_for_records());
        ASSERT_TRUE(broker.wait_subscribed(1, commands));
        broker.publish(setpoint, "24.5", 7, false);
        const std::vector<std::string> one = results_once(broker, 1);
        ASSERT_EQ(one.size(), 1u);
        first = one[0];
        EXPECT_EQ(parse_json(first)["verdict"], "confirmed") << first;
        ASSERT_TRUE(broker.wait_acknowledged(7));

        broker.keep_session(true);
        broker.drop();
        ASSERT_TRUE(broker.wait_subscribed(2, commands));
        broker.publish(setpoint, "24.5", 7, true);
        EXPECT_EQ(results_once(broker, 2), (std::vector<std::string>{first, first}));
        // Time enough for a second write and its result, had there been one.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(gateway.unit_writes().size(), 1u);
        EXPECT_EQ(broker.published(results).size(), 2u);
    }

    GatewayOnSim again(options(broker, state, GetParam()));
    ASSERT_TRUE(again.wait_for_records());
    ASSERT_TRUE(broker.wait_subscribed(3, commands));
    broker.publish(setpoint, "24.5", 7, true);
    EXPECT_EQ(results_once(broker, 3), (std::vector<std::string>{first, first, first}));
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(again.unit_writes().empty());
}

// A broker that lost the session numbers its deliveries anew: the same packet id and
// payload in a new session is a command of its own, carried out; a command id the sender
// gave is known beyond the session, and a command sent again under it is not carried out
// twice.
TEST_P(CommandRedelivered, InANewSessionByItsCommandIdAlone)
{
    ScriptedBroker broker;
    const TempDir state;
    GatewayOnSim gateway(options(broker, state, GetParam()));
    ASSERT_TRUE(gateway.wait_for_records());
    ASSERT_TRUE(broker.wait_subscribed(1, commands));
    const std::string with_id = R"({"id":"c-9","value":"25"})";
    broker.publish(setpoint, "24.5", 7, false);
    broker.publish(setpoint, with_id, 8, false);
    const std::vector<std::string> two = results_once(broker, 2);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(parse_json(two[1])["id"], "c-9") << two[1];

    broker.drop();  // the session lost with the broker
    ASSERT_TRUE(broker.wait_subscribed(2, commands));
    broker.publish(setpoint, "24.5", 7, false);
    broker.publish(setpoint, with_id, 1, false);
    const std::vector<std::string> four = results_once(broker, 4);
    ASSERT_EQ(four.size(), 4u);
    // The earlier result goes at once, the new command's once its unit has done it.
    const bool earlier_first = four[2] == two[1];
    const std::string& carried_out = four[earlier_first ? 3 : 2];
    EXPECT_EQ(four[earlier_first ? 2 : 3], two[1]);
    EXPECT_EQ(parse_json(carried_out)["verdict"], "confirmed") << carried_out;
    EXPECT_EQ(parse_json(carried_out)["payload"], "24.5") << carried_out;
    EXPECT_NE(carried_out, two[0]);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(gateway.unit_writes().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Mqtt, CommandRedelivered, testing::Values("5", "3.1.1"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "5" ? std::string("Over5") : std::string("Over311");
                         });

// hr31vnt-gateway with an "mqtt" section: its units on a real mosquitto, a command over
// MQTT carried out as its HTTP writes are, and its last will when it is killed.
#include <gtest/gtest.h>

#include <json/value.h>

#include "broker.h"
#include "gateway_process.h"

using namespace testing_support;

// The gateway publishes its units' documents (the same the HTTP API gives) and takes a
// setpoint over MQTT, confirmed and read back; killed without a word, its last will sets
// it offline.
TEST(GatewayOnMqtt, PublishesTakesCommandsAndLeavesItsWill)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    Watcher watcher(broker.port());
    GatewayOptions options;
    options.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(broker.port()) +
                   R"(,"client_id":"gw-1","prefix":"site","commands":true})";
    GatewayOnSim gateway(options);

    const auto state = watcher.wait_for("site/room-b/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(parse_json(*state).isObject());
    EXPECT_TRUE(watcher.wait_for("site/gateway/gw-1/availability",
                                 [](const std::string& p) { return p == "online"; }));
    EXPECT_TRUE(watcher.wait_for("homeassistant/climate/gw-1_room-a/climate/config"));

    watcher.send("site/room-a/set/setpoint", "23.5");
    const auto result = watcher.wait_for("site/room-a/result");
    ASSERT_TRUE(result);
    const Json::Value r = parse_json(*result);
    EXPECT_EQ(r["verdict"], "confirmed") << *result;
    EXPECT_EQ(r["read_back"].asDouble(), 23.5) << *result;

    gateway.process().signal(SIGKILL);
    EXPECT_TRUE(watcher.wait_for("site/gateway/gw-1/availability",
                                 [](const std::string& p) { return p == "offline"; }));
}

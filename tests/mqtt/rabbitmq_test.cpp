// The gateway on RabbitMQ 3.10's MQTT plugin, a broker that hands no retained message to a
// wildcard subscription (Home Assistant's for discovery) and speaks MQTT 3.1.1 alone: what
// brings Home Assistant's entities back after it restarts, and what the log says to an
// MQTT 5 CONNECT that the plugin drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "fixtures/rabbitmq.h"
#include "fixtures/simulator.h"
#include "mqtt/messages.h"
#include "mqtt_watcher.h"
#include "peers.h"
#include "plugin_library.h"
#include "polled_units.h"
#include "processes.h"
#include "publisher_log.h"
#include "quiet_devices.h"
#include "status/document_members.h"

using namespace fixtures;
using namespace testing_support;

namespace {

namespace doc = hr31vnt::document;

// One node for every test here: it takes seconds to start.
class OnRabbitMq : public QuietDevices {
public:
    static void SetUpTestSuite()
    {
        if (missing_rabbitmq()) return;
        try {
            node = std::make_unique<RabbitMq>();
        } catch (const std::exception& e) {
            start_failure = e.what();
        }
    }
    static void TearDownTestSuite() { node.reset(); }

protected:
    void SetUp() override
    {
        REQUIRE_PEER(missing_rabbitmq());
        ASSERT_TRUE(node) << "the RabbitMQ node did not start: " << start_failure;
    }

    static gateway_mqtt::Settings settings(gateway_mqtt::Settings::Protocol protocol)
    {
        gateway_mqtt::Settings s = broker_settings(node->mqtt_port());
        s.protocol = protocol;
        return s;
    }

    static std::unique_ptr<RabbitMq> node;
    static std::string start_failure;
};

std::unique_ptr<RabbitMq> OnRabbitMq::node;
std::string OnRabbitMq::start_failure;

Watcher::Options subscribed_to(const std::string& filter)
{
    Watcher::Options options;
    options.filter = filter;
    return options;
}

bool has_line(const std::vector<std::string>& log, const std::string& part)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return contains(line, part); });
}

}  // namespace

// Home Assistant restarting subscribes to discovery with a wildcard and gets no config from
// RabbitMQ; its birth message ("online" on homeassistant/status) has the gateway publish
// every discovery config of every unit, the gateway's and each unit's availability and
// their alarms, so that it then has all of them.
TEST_F(OnRabbitMq, HomeAssistantsBirthMessageBringsBackEveryEntity)
{
    const auto s = settings(gateway_mqtt::Settings::Protocol::v311);
    const SimulatorOnTcp sim({"--slaves", "1,2", "--alarm", std::string("2:") + doc::named("smoke").key});
    PolledUnits units(PluginLibrary::instance().get_providers(), sim, {1, 2}, s);
    {
        // Its exact topic: the alarm may have been published before this subscription.
        const std::string smoke = "hr31vnt/unit-2/alarm/smoke";
        Watcher gateway_seen(node->mqtt_port(), subscribed_to(smoke));
        ASSERT_TRUE(gateway_seen.wait_for(smoke, [](const std::string& p) { return p == "ON"; }, 20s));
    }

    Watcher home_assistant(node->mqtt_port(), subscribed_to("#"));
    // Live states come, but nothing retained: not one config.
    const std::string state_1 = "hr31vnt/unit-1/state";
    ASSERT_TRUE(home_assistant.wait_for(state_1));
    while (home_assistant.messages(state_1).size() < 3) ASSERT_TRUE(home_assistant.wait_for(state_1));
    for (const auto& [topic, payloads] : home_assistant.all())
        EXPECT_NE(topic.rfind("homeassistant/", 0), 0u) << topic << " was handed over";

    home_assistant.send("homeassistant/status", "online");
    for (const gateway_mqtt::BrokerUnit& unit : {gateway_mqtt::BrokerUnit{"unit-1", "line-1", 1},
                                                 gateway_mqtt::BrokerUnit{"unit-2", "line-1", 2}}) {
        for (const gateway_mqtt::Message& m : gateway_mqtt::discovery_messages(s, unit)) {
            if (m.payload.empty()) continue;
            const auto config = home_assistant.wait_for(m.topic);
            ASSERT_TRUE(config) << m.topic;
            EXPECT_EQ(*config, m.payload);
        }
        EXPECT_TRUE(home_assistant.wait_for("hr31vnt/" + unit.name + "/availability",
                                            [](const std::string& p) { return p == "online"; }));
        EXPECT_TRUE(home_assistant.wait_for("hr31vnt/" + unit.name + "/alarm/filter_alarm"));
    }
    EXPECT_TRUE(home_assistant.wait_for("hr31vnt/unit-2/alarm/smoke", [](const std::string& p) { return p == "ON"; }));
    EXPECT_TRUE(home_assistant.wait_for("hr31vnt/gateway/gw-test/availability",
                                        [](const std::string& p) { return p == "online"; }));
    EXPECT_TRUE(has_line(units.log(), "Home Assistant is online"));
}

// RabbitMQ's plugin drops an MQTT 5 CONNECT unanswered; the gateway says that the broker
// may speak only 3.1.1 and which setting speaks to it.
TEST_F(OnRabbitMq, AnMqtt5ConnectDroppedIsSaidWithTheSettingForIt)
{
    PublisherLog publisher(settings(gateway_mqtt::Settings::Protocol::v5));
    EXPECT_EQ(publisher.first_line(20s),
              "mqtt: no session with the broker at 127.0.0.1:" + std::to_string(node->mqtt_port()) +
                  ": The connection was lost.; the broker may speak only MQTT 3.1.1: for it, set \"protocol\": "
                  "\"3.1.1\" in the mqtt section; trying again, polling goes on");
    EXPECT_FALSE(publisher.connected());
}

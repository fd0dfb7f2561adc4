// The gateway on RabbitMQ 3.10's MQTT plugin, a broker that hands no retained message to a
// wildcard subscription (Home Assistant's for discovery) and speaks MQTT 3.1.1 alone: what
// brings Home Assistant's entities back after it restarts, and what the log says to an
// MQTT 5 CONNECT that the plugin drops.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "broker.h"
#include "mqtt/messages.h"
#include "plugin_library.h"
#include "polled_units.h"
#include "rabbitmq.h"
#include "status/document_members.h"
#include "stdout_capture.h"

using namespace testing_support;

namespace {

namespace doc = hr31vnt::document;

// One node for every test here: it takes seconds to start.
class OnRabbitMq : public ::testing::Test {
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

    // The devices' diagnostic lines are kept off the test's output, but not what the test
    // itself reported there when it failed.
    void TearDown() override
    {
        if (!HasFailure()) return;
        for (const std::string& line : lines_of(quiet.text()))
            if (line.rfind("rvSize is ", 0) != 0 && line.rfind("HR31VNT::", 0) != 0 &&
                line.rfind("InitSetting ", 0) != 0)
                std::cerr << line << '\n';
    }

    static gateway_mqtt::Settings settings(gateway_mqtt::Settings::Protocol protocol)
    {
        gateway_mqtt::Settings s = broker_settings(node->mqtt_port());
        s.protocol = protocol;
        return s;
    }

    static std::unique_ptr<RabbitMq> node;
    static std::string start_failure;
    StdoutCapture quiet;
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
    PolledUnits units(PluginLibrary::instance().get_providers(), sim.port(), {1, 2}, s);
    {
        Watcher gateway_seen(node->mqtt_port(), subscribed_to("hr31vnt/#"));
        ASSERT_TRUE(gateway_seen.wait_for("hr31vnt/unit-2/alarm/smoke", [](const std::string& p) { return p == "ON"; }, 20s));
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
    std::mutex mutex;
    std::vector<std::string> log;
    gateway_mqtt::Publisher publisher(settings(gateway_mqtt::Settings::Protocol::v5), {}, {},
                                      [&](const std::string& line) {
                                          const std::lock_guard<std::mutex> lock(mutex);
                                          log.push_back(line);
                                      });
    publisher.start();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto said = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        return has_line(log, "may speak only MQTT 3.1.1");
    };
    while (!said() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    publisher.stop();
    ASSERT_TRUE(said()) << (log.empty() ? std::string("(nothing said)") : log.front());
    EXPECT_TRUE(has_line(log, "no session with the broker at 127.0.0.1:" + std::to_string(node->mqtt_port()) +
                                  ": The connection was lost.; the broker may speak only MQTT 3.1.1: for it, set "
                                  "\"protocol\": \"3.1.1\" in the mqtt section"))
        << log.front();
    EXPECT_FALSE(publisher.connected());
}

// The gateway's MQTT side against a real mosquitto: retained state, availability and
// alarms after cycles, discovery, commands judged end to end through hr31vnt-sim, a broker
// that goes away and comes back, one that refuses the password, one on TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <json/reader.h>
#include <json/value.h>

#include "fixtures/broker.h"
#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "held_link.h"
#include "mqtt/messages.h"
#include "mqtt_watcher.h"
#include "peers.h"
#include "plugin_library.h"
#include "polled_units.h"
#include "processes.h"
#include "quiet_devices.h"
#include "status/document_members.h"
#include "stdout_capture.h"
#include "test_pki.h"
#include "time_text.h"

using namespace fixtures;
using namespace testing_support;

namespace {

namespace doc = hr31vnt::document;

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

std::function<bool(const std::string&)> is(const std::string& expected)
{
    return [expected](const std::string& text) { return text == expected; };
}

// A document whose member `key` is `value` (a number).
std::function<bool(const std::string&)> member_is(const std::string& key, double value)
{
    return [key, value](const std::string& text) {
        const Json::Value d = parsed(text);
        return d.isObject() && d[key].isNumeric() && d[key].asDouble() == value;
    };
}

// A result whose verdict is `verdict`.
std::function<bool(const std::string&)> verdict_is(const std::string& verdict)
{
    return [verdict](const std::string& text) { return parsed(text)["verdict"].asString() == verdict; };
}

std::vector<std::shared_ptr<Provider>> providers()
{
    return PluginLibrary::instance().get_providers();
}

using MqttBroker = QuietDevices;

}  // namespace

// After cycles each unit's document is retained on its state topic as the snapshot holds
// it, the unit and the gateway are online, each alarm is on its own topic (a raised one
// ON), and discovery describes each unit: numbers with class and unit, alarms as binary
// sensors, a climate entity; a late subscriber gets all of it from the broker.
TEST_F(MqttBroker, StateAlarmsAndDiscoveryAreRetained)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    const SimulatorOnTcp sim(
        {"--slaves", "1,2", "--alarm", std::string("2:") + doc::named("smoke").key});
    PolledUnits units(providers(), sim, {1, 2}, broker_settings(broker.port()));

    Watcher first(broker.port());
    ASSERT_TRUE(first.wait_for("hr31vnt/unit-2/alarm/smoke", is("ON")));
    units.line->stop();
    units.publisher->stop();

    Watcher late(broker.port());  // everything below is retained
    for (const int slave : {1, 2}) {
        const std::string unit = "unit-" + std::to_string(slave);
        SCOPED_TRACE(unit);
        const auto snapshot = units.line->snapshot(static_cast<std::size_t>(slave - 1));
        const auto state = late.wait_for("hr31vnt/" + unit + "/state");
        ASSERT_TRUE(state);
        // The document with the time of its cycle first among its members.
        EXPECT_EQ(*state, gateway_mqtt::with_time(snapshot->document, snapshot->record_time));
        EXPECT_EQ(state->rfind("{\"time\":\"" + tools::utc_text_ms(snapshot->record_time) + "\",", 0), 0u);
        // A clean stop leaves the units and the gateway offline.
        EXPECT_TRUE(late.wait_for("hr31vnt/" + unit + "/availability", is("offline")));
        EXPECT_TRUE(late.wait_for("hr31vnt/" + unit + "/alarm/filter_alarm", is("OFF")));
    }
    EXPECT_TRUE(late.wait_for("hr31vnt/unit-2/alarm/smoke", is("ON")));
    EXPECT_TRUE(late.wait_for("hr31vnt/unit-1/alarm/smoke", is("OFF")));
    EXPECT_TRUE(late.wait_for("hr31vnt/gateway/gw-test/availability", is("offline")));
    EXPECT_EQ(first.messages("hr31vnt/unit-1/availability").front(), "online");

    const std::string node = "homeassistant/sensor/gw-test_unit-1/";
    const auto temperature = late.wait_for(node + "ret_temp/config");
    ASSERT_TRUE(temperature);
    const Json::Value t = parsed(*temperature);
    EXPECT_EQ(t["device_class"], "temperature");
    EXPECT_EQ(t["unit_of_measurement"], "°C");
    EXPECT_EQ(t["state_topic"], "hr31vnt/unit-1/state");
    EXPECT_EQ(t["value_template"],
              std::string("{{ value_json['") + doc::named("ret_temp").key + "'] }}");
    EXPECT_EQ(t["device"]["identifiers"][0], "hr31vnt_gw-test_unit-1");
    EXPECT_EQ(t["availability"][1]["topic"], "hr31vnt/gateway/gw-test/availability");
    EXPECT_EQ(parsed(*late.wait_for(node + "ret_humi/config"))["unit_of_measurement"], "%");

    const auto smoke = late.wait_for("homeassistant/binary_sensor/gw-test_unit-2/smoke/config");
    ASSERT_TRUE(smoke);
    EXPECT_EQ(parsed(*smoke)["state_topic"], "hr31vnt/unit-2/alarm/smoke");
    EXPECT_EQ(parsed(*smoke)["name"], doc::named("smoke").key);

    const auto climate = late.wait_for("homeassistant/climate/gw-test_unit-1/climate/config");
    ASSERT_TRUE(climate);
    const Json::Value c = parsed(*climate);
    EXPECT_EQ(c["min_temp"], 15);
    EXPECT_EQ(c["max_temp"], 35);
    EXPECT_FALSE(c.isMember("temperature_command_topic"));  // commands are off
}

// A unit whose link fails goes offline once it is offline on its line (its cycles failed
// in a row), never before it answered; a unit that fails one cycle stays online (the
// gateway's last will is GatewayOnMqtt's).
TEST_F(MqttBroker, AvailabilityFollowsTheUnitsState)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    const SimulatorOnTcp sim({"--slaves", "1,2", "--no-reply", "2:0", "--no-reply", "1:0#2"});
    Watcher watcher(broker.port());
    {
        PolledUnits units(providers(), sim, {1, 2}, broker_settings(broker.port()));
        EXPECT_TRUE(watcher.wait_for("hr31vnt/unit-1/availability", is("online")));
        EXPECT_TRUE(watcher.wait_for("hr31vnt/unit-2/availability", is("offline")));
        EXPECT_TRUE(watcher.messages("hr31vnt/unit-2/state").empty());
        EXPECT_GE(units.line->snapshot(0)->failures.size(), 1u);  // its one failed cycle
        EXPECT_EQ(watcher.messages("hr31vnt/unit-1/availability"), std::vector<std::string>{"online"});
        EXPECT_EQ(watcher.messages("hr31vnt/unit-2/availability"), std::vector<std::string>{"offline"});
    }
}

// A unit silent for longer than its stale-after time goes offline on the broker though it
// is not offline on its line, and comes back online with its first completed cycle, while
// a unit that answers stays online; once the line stops asking, a record that grows old
// takes its unit offline with no cycle to tell.
TEST_F(MqttBroker, AStaleUnitIsOfflineUntilItAnswersAgain)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    // unit-2 answers its first 5 cycles, then no read of its 6th to 13th cycle, each
    // timed out after 300 ms (seconds of silence).
    std::vector<std::string> options{"--slaves", "1,2", "--static", "--no-reply", "2:0"};
    for (int cycle = 6; cycle <= 13; ++cycle) options.insert(options.end(), {"--fault-cycle", std::to_string(cycle)});
    const SimulatorOnTcp sim(options);
    Watcher watcher(broker.port());
    const Neglect neglect{runtime::BackOff{1000000, std::chrono::seconds(0)}, std::chrono::milliseconds(1000)};
    PolledUnits units(providers(), sim, {1, 2}, broker_settings(broker.port()),
                      std::chrono::milliseconds(100), neglect);
    const auto availability = [&watcher](const std::string& unit, std::size_t count) {
        const std::string topic = "hr31vnt/" + unit + "/availability";
        for (int n = 0; n < 1000 && watcher.messages(topic).size() < count; ++n) std::this_thread::sleep_for(20ms);
        return watcher.messages(topic);
    };
    EXPECT_EQ(availability("unit-2", 3), (std::vector<std::string>{"online", "offline", "online"}));
    EXPECT_FALSE(units.line->snapshot(1)->offline);
    EXPECT_EQ(watcher.messages("hr31vnt/unit-1/availability"), std::vector<std::string>{"online"});

    units.line->stop();
    EXPECT_EQ(availability("unit-1", 2), (std::vector<std::string>{"online", "offline"}));
}

namespace {

// Broker settings for three users: the gateway, an operator who may send commands and a
// viewer who may only read, as the README's ACL puts them; the files go in `dir`.
std::string users_config(const TempDir& dir)
{
    for (const auto& [user, password] : {std::pair<const char*, const char*>{"gateway", "gw-pass"},
                                         {"operator", "op-pass"},
                                         {"viewer", "view-pass"}}) {
        std::vector<std::string> argv{"mosquitto_passwd", "-b"};
        if (std::string(user) == "gateway") argv.push_back("-c");
        argv.insert(argv.end(), {dir.file("passwords"), user, password});
        const auto end = run(argv);
        if (end.status != 0) throw std::runtime_error("mosquitto_passwd: " + end.err);
    }
    write_file(dir.file("acl"),
               "user gateway\n"
               "topic readwrite hr31vnt/#\n"
               "topic write homeassistant/#\n"
               "topic read homeassistant/status\n"
               "user operator\n"
               "topic read hr31vnt/#\n"
               "topic write hr31vnt/+/set/#\n"
               "user viewer\n"
               "topic read hr31vnt/#\n");
    return "allow_anonymous false\npassword_file " + dir.file("passwords") + "\nacl_file " +
           dir.file("acl") + "\n";
}

Watcher::Options as(const std::string& user, const std::string& password)
{
    Watcher::Options o;
    o.username = user;
    o.password = password;
    o.filter = "hr31vnt/#";
    return o;
}

}  // namespace

// The message the broker holds retained on `topic`, if any, as a client that subscribes
// just now gets it.
std::optional<std::string> retained_command(int port, const std::string& topic)
{
    Watcher::Options o = as("operator", "op-pass");
    o.filter = topic;
    Watcher late(port, o);
    return late.wait_for(topic, 1000ms);
}

// With commands on, a setpoint from a user the ACL lets write command topics is queued
// to the unit's line, confirmed by the unit and read back in the next cycle; the same
// from a user who may only read never reaches the unit. A malformed or retained command
// is refused with a verdict, and the unit's setpoint stays as it was.
TEST_F(MqttBroker, CommandsOnlyFromUsersAllowedToSendThem)
{
    REQUIRE_PEER(missing_broker());
    const TempDir files;
    const Broker broker(users_config(files));
    const SimulatorOnTcp sim;
    Watcher op(broker.port(), as("operator", "op-pass"));
    Watcher viewer(broker.port(), as("viewer", "view-pass"));
    // Left on the broker before the gateway comes: it would be carried out again on
    // every reconnect.
    op.send("hr31vnt/unit-1/set/setpoint", "25", true);
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/set/setpoint"));

    auto settings = broker_settings(broker.port());
    settings.username = "gateway";
    settings.password = "gw-pass";
    settings.commands = true;
    PolledUnits units(providers(), sim, {1}, settings);
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/result", [](const std::string& text) {
        return parsed(text)["detail"].asString().find("retained") != std::string::npos;
    }));
    // The gateway took it off the broker: nothing of it is left to run.
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/set/setpoint", is("")));
    EXPECT_FALSE(retained_command(broker.port(), "hr31vnt/unit-1/set/setpoint"));

    const std::string setpoint_key = doc::named("ret_temp_set").key;
    const auto before = op.wait_for("hr31vnt/unit-1/state");
    ASSERT_TRUE(before);
    const double initial = parsed(*before)[setpoint_key].asDouble();
    ASSERT_NE(initial, 30.0);
    ASSERT_NE(initial, 22.5);
    ASSERT_NE(initial, 25.0);

    viewer.send("hr31vnt/unit-1/set/setpoint", "30");
    op.send("hr31vnt/unit-1/set/setpoint", "22.5");
    const auto result = op.wait_for("hr31vnt/unit-1/result", verdict_is("confirmed"));
    ASSERT_TRUE(result);
    const Json::Value r = parsed(*result);
    EXPECT_EQ(r["command"], "setpoint");
    EXPECT_EQ(r["payload"], "22.5");
    EXPECT_EQ(r["read_back"].asDouble(), 22.5);
    EXPECT_TRUE(op.wait_for("hr31vnt/unit-1/state", member_is(setpoint_key, 22.5)));
    const auto confirmed = op.messages("hr31vnt/unit-1/result");
    EXPECT_EQ(std::count_if(confirmed.begin(), confirmed.end(), verdict_is("confirmed")), 1);

    op.send("hr31vnt/unit-1/set/setpoint", "hot");
    const auto refused = op.wait_for("hr31vnt/unit-1/result", verdict_is("refused"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(parsed(*refused)["payload"], "hot");
    op.send("hr31vnt/unit-1/set/power", std::string(4096, 'x'));
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/result", [](const std::string& text) {
        return parsed(text)["detail"].asString().find("4096 bytes") != std::string::npos;
    }));

    // Two cycles later the unit still holds the operator's setpoint.
    const auto cycles = units.line->snapshot(0)->cycles;
    while (units.line->snapshot(0)->cycles < cycles + 2) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parsed(units.line->snapshot(0)->document)[setpoint_key].asDouble(), 22.5);
    const auto results = op.messages("hr31vnt/unit-1/result");
    EXPECT_EQ(std::count_if(results.begin(), results.end(), verdict_is("confirmed")), 1);
}

// Over MQTT 5 a command published retained while the gateway is connected
// comes with its retain flag as published, and is refused (it would run again on every
// reconnect), never reaching the unit; the gateway takes it off the broker.
TEST_F(MqttBroker, RetainedCommandOverMqtt5IsRefusedWhileConnected)
{
    REQUIRE_PEER(missing_broker());
    const TempDir files;
    const Broker broker(users_config(files));
    const SimulatorOnTcp sim;
    Watcher op(broker.port(), as("operator", "op-pass"));
    auto settings = broker_settings(broker.port());
    settings.username = "gateway";
    settings.password = "gw-pass";
    settings.commands = true;
    ASSERT_EQ(settings.protocol, gateway_mqtt::Settings::Protocol::v5);
    PolledUnits units(providers(), sim, {1}, settings);
    const std::string setpoint_key = doc::named("ret_temp_set").key;
    const auto before = op.wait_for("hr31vnt/unit-1/state");
    ASSERT_TRUE(before);
    ASSERT_NE(parsed(*before)[setpoint_key].asDouble(), 29.0);

    op.send("hr31vnt/unit-1/set/setpoint", "29", true);
    const auto refused = op.wait_for("hr31vnt/unit-1/result", verdict_is("refused"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(parsed(*refused)["payload"], "29");
    EXPECT_EQ(parsed(*refused)["detail"], "a retained command is not carried out");
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/set/setpoint", is("")));
    EXPECT_FALSE(retained_command(broker.port(), "hr31vnt/unit-1/set/setpoint"));

    const auto cycles = units.line->snapshot(0)->cycles;
    while (units.line->snapshot(0)->cycles < cycles + 2) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(parsed(units.line->snapshot(0)->document)[setpoint_key].asDouble(),
              parsed(*before)[setpoint_key].asDouble());
    EXPECT_EQ(op.messages("hr31vnt/unit-1/result").size(), 1u);
}

// Over MQTT 3.1.1 the broker clears the retain flag of what it delivers live, so the
// gateway cannot tell a retained command from another: it clears every command topic
// after a command, and no retained command is left to run again at the next session.
TEST_F(MqttBroker, Mqtt311ClearsEveryCommandTopic)
{
    REQUIRE_PEER(missing_broker());
    const TempDir files;
    const Broker broker(users_config(files));
    const SimulatorOnTcp sim;
    Watcher op(broker.port(), as("operator", "op-pass"));
    auto settings = broker_settings(broker.port());
    settings.username = "gateway";
    settings.password = "gw-pass";
    settings.commands = true;
    settings.protocol = gateway_mqtt::Settings::Protocol::v311;
    {
        PolledUnits units(providers(), sim, {1}, settings);
        ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/state"));
        op.send("hr31vnt/unit-1/set/setpoint", "23.5", true);
        ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/result", verdict_is("confirmed")));
        ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/set/setpoint", is("")));
        op.send("hr31vnt/unit-1/set/power", "ON");
        ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/set/power", is("")));
    }
    EXPECT_FALSE(retained_command(broker.port(), "hr31vnt/unit-1/set/setpoint"));
    // A new session finds nothing to carry out: the only command it takes is one sent to
    // it once it is online, which the broker hands it after anything retained (the
    // session subscribes before it says it is online).
    const std::string online_topic = "hr31vnt/gateway/gw-test/availability";
    ASSERT_TRUE(op.wait_for(online_topic, is("offline")));
    PolledUnits again(providers(), sim, {1}, settings);
    ASSERT_TRUE(op.wait_for(online_topic, is("online")));
    op.send("hr31vnt/unit-1/set/setpoint", "hot");
    ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/result", verdict_is("refused")));
    EXPECT_EQ(again.publisher->stats().commands, 1u);
    const auto results = op.messages("hr31vnt/unit-1/result");
    EXPECT_EQ(std::count_if(results.begin(), results.end(), verdict_is("confirmed")), 2);
}

// A broker that goes away costs no cycle: polling goes on, the publisher tries again,
// and once the broker is back (its retained messages lost) discovery, state and
// availability are there again.
TEST_F(MqttBroker, RepublishesWhenTheBrokerComesBack)
{
    REQUIRE_PEER(missing_broker());
    Broker broker;
    const SimulatorOnTcp sim;
    PolledUnits units(providers(), sim, {1}, broker_settings(broker.port()));
    {
        Watcher watcher(broker.port());
        ASSERT_TRUE(watcher.wait_for("hr31vnt/unit-1/state"));
    }
    broker.stop();
    const auto cycles = units.line->snapshot(0)->completed;
    while (units.line->snapshot(0)->completed < cycles + 5) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(units.publisher->connected());

    broker.start();
    Watcher watcher(broker.port());
    const auto state = watcher.wait_for("hr31vnt/unit-1/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(parsed(*state).isObject());
    EXPECT_TRUE(watcher.wait_for("homeassistant/sensor/gw-test_unit-1/ret_temp/config"));
    EXPECT_TRUE(watcher.wait_for("hr31vnt/unit-1/availability", is("online")));
    EXPECT_TRUE(watcher.wait_for("hr31vnt/gateway/gw-test/availability", is("online")));
    EXPECT_EQ(units.publisher->stats().connects, 2u);
    // The loss is told as whichever found it first did: the loop, or a publish that met
    // the closed connection before it.
    const auto log = units.log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
        return line.find("lost the broker") != std::string::npos || line.find("cannot publish: ") != std::string::npos;
    })) << ::testing::PrintToString(log);
}

// Home Assistant's birth message ("online" on its status topic) has the gateway publish
// every discovery config, its own availability and each unit's availability, state and
// alarms again, for a broker that handed Home Assistant nothing retained; a status
// retained on the broker, handed over with the subscription, is an old one and changes
// nothing.
TEST_F(MqttBroker, HomeAssistantsBirthMessageHasEverythingPublishedAgain)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    Watcher home_assistant(broker.port());
    home_assistant.send("homeassistant/status", "online", true);  // retained, as some configure it
    const SimulatorOnTcp sim({"--alarm", std::string("1:") + doc::named("smoke").key});
    PolledUnits units(providers(), sim, {1}, broker_settings(broker.port()));
    const std::string config = "homeassistant/sensor/gw-test_unit-1/ret_temp/config";
    const std::vector<std::string> again{config, "homeassistant/climate/gw-test_unit-1/climate/config",
                                         "hr31vnt/gateway/gw-test/availability", "hr31vnt/unit-1/availability",
                                         "hr31vnt/unit-1/alarm/smoke", "hr31vnt/unit-1/alarm/filter_alarm"};
    for (const std::string& topic : again) ASSERT_TRUE(home_assistant.wait_for(topic)) << topic;

    home_assistant.send("homeassistant/status", "online");
    for (const std::string& topic : again) {
        SCOPED_TRACE(topic);
        std::vector<std::string> seen = home_assistant.messages(topic);
        for (const auto deadline = std::chrono::steady_clock::now() + 10s;
             seen.size() < 2 && std::chrono::steady_clock::now() < deadline;
             seen = home_assistant.messages(topic))
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[1], seen[0]);
    }
    const auto log = units.log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& line) {
                                return line == "mqtt: Home Assistant is online (homeassistant/status): discovery "
                                               "and every unit's messages published again";
                            }),
              1);
}

// A wrong password is said once in the log, clearly and without the password, and
// polling goes on as if there were no broker.
TEST_F(MqttBroker, WrongPasswordIsReportedAndPollingGoesOn)
{
    REQUIRE_PEER(missing_broker());
    const TempDir files;
    const Broker broker(users_config(files));
    const SimulatorOnTcp sim;
    auto settings = broker_settings(broker.port());
    settings.username = "gateway";
    settings.password = "not-the-password";
    PolledUnits units(providers(), sim, {1}, settings);
    while (units.line->snapshot(0)->completed < 10) std::this_thread::sleep_for(20ms);

    EXPECT_FALSE(units.publisher->connected());
    EXPECT_EQ(units.publisher->stats().connects, 0u);
    const auto log = units.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("refused the connection"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("Not authorized"), std::string::npos) << log[0];  // MQTT 5's reason
    EXPECT_NE(log[0].find("polling goes on"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("not-the-password"), std::string::npos);
}

// Over TLS the broker's certificate is checked against the configured CA (made here)
// and the state arrives as on a plain connection; a CA that did not sign the broker's
// certificate gets no session.
TEST_F(MqttBroker, PublishesOverTlsCheckedAgainstItsCa)
{
    REQUIRE_PEER(missing_broker());
    REQUIRE_PEER(missing_program("openssl", "openssl"));
    const TestPki pki;
    const Broker broker("allow_anonymous true\ncafile " + pki.ca() + "\ncertfile " + pki.server_cert() +
                        "\nkeyfile " + pki.server_key() + "\n");
    const SimulatorOnTcp sim;

    auto wrong = broker_settings(broker.port(), "gw-wrong-ca");
    wrong.ca_file = pki.other_ca();
    PolledUnits refused(providers(), sim, {1}, wrong);

    auto settings = broker_settings(broker.port());
    settings.ca_file = pki.ca();
    PolledUnits units(providers(), sim, {1}, settings);
    Watcher::Options tls;
    tls.ca_file = pki.ca();
    Watcher watcher(broker.port(), tls);
    const auto state = watcher.wait_for("hr31vnt/unit-1/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(parsed(*state).isObject());
    EXPECT_TRUE(units.publisher->connected());

    EXPECT_FALSE(refused.publisher->connected());
    EXPECT_FALSE(refused.log().empty());
    EXPECT_TRUE(watcher.messages("hr31vnt/gateway/gw-wrong-ca/availability").empty());
}

namespace {

// The times of the unit's states the watcher saw, in the order they came.
std::vector<std::string> state_times(const Watcher& watcher, const std::string& unit)
{
    std::vector<std::string> times;
    for (const std::string& state : watcher.messages("hr31vnt/" + unit + "/state"))
        times.push_back(parsed(state)[gateway_mqtt::time_member].asString());
    return times;
}

// Settings for a broker that comes back during the test, reached through `link`, which
// the test opens once its watcher is on: the gateway tries again every second.
gateway_mqtt::Settings outage_settings(const HeldLink& link)
{
    auto settings = broker_settings(link.port());
    settings.reconnect_min = std::chrono::milliseconds(1000);
    settings.reconnect_max = std::chrono::milliseconds(1000);
    return settings;
}

// True once the watcher's subscription to everything is in place: it has a message of
// its own back.
bool watching(Watcher& watcher)
{
    watcher.send("test/watching", "yes");
    return watcher.wait_for("test/watching").has_value();
}

// A state of the cycle whose record is `record_time`.
std::function<bool(const std::string&)> state_at(std::chrono::system_clock::time_point record_time)
{
    const std::string time = tools::utc_text_ms(record_time);
    return [time](const std::string& text) { return parsed(text)[gateway_mqtt::time_member].asString() == time; };
}

}  // namespace

// While no broker answers, every cycle's state waits in the outbox; once one answers
// they all arrive, in the order of their cycles, each with its own cycle's time, and
// nothing twice.
TEST_F(MqttBroker, EveryCycleOfAnOutageArrivesInOrderWithItsTime)
{
    REQUIRE_PEER(missing_broker());
    Broker broker;
    broker.stop();
    HeldLink link(broker.port());
    const SimulatorOnTcp sim;
    PolledUnits units(providers(), sim, {1}, outage_settings(link));
    while (units.line->snapshot(0)->completed < 12) std::this_thread::sleep_for(20ms);
    units.line->stop();
    const auto cycles = units.line->snapshot(0)->completed;

    broker.start();
    Watcher watcher(broker.port());
    ASSERT_TRUE(watching(watcher));
    link.open();
    ASSERT_TRUE(watcher.wait_for("hr31vnt/unit-1/state", state_at(units.line->snapshot(0)->record_time)));
    // Each once: what the outbox delivered in this session is not republished.
    const std::vector<std::string> times = state_times(watcher, "unit-1");
    EXPECT_EQ(times.size(), cycles);
    EXPECT_EQ(watcher.messages("hr31vnt/unit-1/alarm/smoke").size(), 1u);
    EXPECT_EQ(watcher.messages("hr31vnt/unit-1/availability").size(), 1u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i - 1], times[i]) << i;
    // The broker's acknowledgement of the last may come after the watcher has it.
    const auto states_delivered = [&] {
        return units.publisher->stats().delivered[static_cast<std::size_t>(gateway_mqtt::Kind::state)];
    };
    for (int n = 0; n < 250 && states_delivered() < cycles; ++n) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(states_delivered(), cycles);
    const auto delivered = units.publisher->stats().delivered;
    EXPECT_EQ(delivered[static_cast<std::size_t>(gateway_mqtt::Kind::availability)], 1u);
}

// Over MQTT 5 a message is worth delivering for message_expiry_seconds from its own
// time: after an outage the older states are dropped unsent and counted, the newer ones
// go out in order.
TEST_F(MqttBroker, MessagesOlderThanTheirExpiryAreNotSent)
{
    REQUIRE_PEER(missing_broker());
    Broker broker;
    broker.stop();
    HeldLink link(broker.port());
    const SimulatorOnTcp sim;
    auto settings = outage_settings(link);
    settings.message_expiry = std::chrono::seconds(2);
    PolledUnits units(providers(), sim, {1}, settings);
    std::this_thread::sleep_for(3500ms);
    units.line->stop();
    const auto cycles = units.line->snapshot(0)->completed;

    broker.start();
    Watcher watcher(broker.port());
    ASSERT_TRUE(watching(watcher));
    link.open();
    ASSERT_TRUE(watcher.wait_for("hr31vnt/unit-1/state", state_at(units.line->snapshot(0)->record_time)));
    const auto stats = units.publisher->stats();
    EXPECT_GT(stats.outbox.dropped_expired, 0u);
    const std::vector<std::string> times = state_times(watcher, "unit-1");
    EXPECT_LT(times.size(), cycles);
    EXPECT_GE(times.size() + stats.outbox.dropped_expired, cycles);  // the availability may have gone too
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]) << i;
}

// A gateway stopped while no broker answers keeps its outbox in its file; started again
// it sends what the earlier run made, in order, before its own.
TEST_F(MqttBroker, ARestartKeepsTheOutbox)
{
    REQUIRE_PEER(missing_broker());
    const TempDir files;
    Broker broker;
    broker.stop();
    const SimulatorOnTcp sim;
    auto settings = broker_settings(broker.port());
    settings.outbox_file = files.file("mqtt-outbox");
    std::uint64_t left = 0;
    std::string last_before;
    {
        PolledUnits units(providers(), sim, {1}, settings);
        while (units.line->snapshot(0)->completed < 5) std::this_thread::sleep_for(20ms);
        units.line->stop();
        last_before = tools::utc_text_ms(units.line->snapshot(0)->record_time);
        units.publisher->stop();
        left = units.publisher->stats().outbox.waiting;
        const auto log = units.log();
        EXPECT_NE(log.back().find(std::to_string(left) + " messages wait in the outbox"), std::string::npos)
            << log.back();
    }
    EXPECT_GE(left, 5u + 2u);  // states, availability online and offline

    broker.start();
    Watcher watcher(broker.port());
    PolledUnits again(providers(), sim, {1}, settings);
    ASSERT_TRUE(again.log().size() >= 1u);
    EXPECT_EQ(again.log().front(), "mqtt: " + std::to_string(left) + " messages of an earlier run wait in the outbox");
    while (again.line->snapshot(0)->completed < 3) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(watcher.wait_for("hr31vnt/unit-1/state", [&](const std::string& text) {
        return parsed(text)[gateway_mqtt::time_member].asString() > last_before;
    }));
    const std::vector<std::string> times = state_times(watcher, "unit-1");
    ASSERT_GE(times.size(), 6u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LE(times[i - 1], times[i]) << i;
    EXPECT_EQ(std::count_if(times.begin(), times.end(), [&](const std::string& t) { return t <= last_before; }), 5);
    // The earlier run's farewell, then this run's own announcement.
    const auto availability = watcher.messages("hr31vnt/unit-1/availability");
    ASSERT_GE(availability.size(), 3u);
    EXPECT_EQ((std::vector<std::string>(availability.begin(), availability.begin() + 3)),
              (std::vector<std::string>{"online", "offline", "online"}));
}

// Brokers are tried in turn: one that does not answer is said once and passed over.
TEST_F(MqttBroker, TriesTheNextBrokerWhenOneDoesNotAnswer)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    const SimulatorOnTcp sim;
    auto settings = broker_settings(broker.port());
    const int nobody = subprocess::free_loopback_port();
    settings.brokers = {{"127.0.0.1", nobody}, {"127.0.0.1", broker.port()}};
    Watcher watcher(broker.port());
    PolledUnits units(providers(), sim, {1}, settings);
    ASSERT_TRUE(watcher.wait_for("hr31vnt/unit-1/state"));
    EXPECT_TRUE(units.publisher->connected());
    const auto log = units.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].rfind("mqtt: cannot reach the broker at 127.0.0.1:" + std::to_string(nobody) + ": ", 0), 0u)
        << log[0];
    EXPECT_EQ(log[1].rfind("mqtt: connected to the broker at 127.0.0.1:" + std::to_string(broker.port()), 0), 0u)
        << log[1];
}

// The session outlives the gateway's absence: a command sent while it was away, which
// the broker queued for it, is carried out once it is back, once, over either protocol.
TEST_F(MqttBroker, ACommandSentWhileTheGatewayWasAwayIsCarriedOutOnReturn)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    const SimulatorOnTcp sim;
    for (const auto protocol : {gateway_mqtt::Settings::Protocol::v5, gateway_mqtt::Settings::Protocol::v311}) {
        SCOPED_TRACE(gateway_mqtt::protocol_name(protocol));
        auto settings = broker_settings(broker.port(), std::string("gw-away-") + (protocol == gateway_mqtt::Settings::Protocol::v5 ? "5" : "311"));
        settings.protocol = protocol;
        settings.commands = true;
        Watcher op(broker.port());
        {
            PolledUnits units(providers(), sim, {1}, settings);
            ASSERT_TRUE(op.wait_for("hr31vnt/unit-1/state"));
        }
        const std::string degrees = protocol == gateway_mqtt::Settings::Protocol::v5 ? "21.5" : "26.5";
        op.send("hr31vnt/unit-1/set/setpoint", degrees);
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(op.messages("hr31vnt/unit-1/result").empty());
        PolledUnits back(providers(), sim, {1}, settings);
        const auto result = op.wait_for("hr31vnt/unit-1/result", verdict_is("confirmed"));
        ASSERT_TRUE(result);
        EXPECT_EQ(parsed(*result)["payload"], degrees);
        EXPECT_FALSE(parsed(*result)[gateway_mqtt::time_member].asString().empty());
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(op.messages("hr31vnt/unit-1/result").size(), 1u);
    }
}

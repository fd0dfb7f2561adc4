// What the gateway's MQTT side reads from its configuration, takes as commands and
// announces for discovery, without a broker.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <variant>

#include <json/reader.h>
#include <json/value.h>

#include "device/hr31vnt_data.h"
#include "device/register_map.h"
#include "mqtt/command_payloads.h"
#include "mqtt/messages.h"
#include "mqtt/settings.h"
#include "status/document_keys.h"

using namespace gateway_mqtt;

namespace {

// Parses text that is expected to be JSON. A parse failure is recorded with EXPECT because gtest's
// ASSERT macros need a function returning void, so the caller goes on with whatever value was
// left, and the text is printed with the failure.
Json::Value json(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// What read_settings makes of `section`, read under the key "mqtt": the settings, and
// the faults it noted.
Settings read_section(const std::string& section, std::vector<std::string>& faults)
{
    // The key passed here becomes the start of each fault, as in "mqtt.port: ...", so the expected
    // messages in the tests below depend on it. Faults are appended to the caller's vector, which
    // lets one vector gather those of several reads.
    return read_settings(json(section), "mqtt", faults);
}

}  // namespace

// Every unusable setting is refused with one line that names its key; a good section
// gives its values, the password read from the first line of its file.
TEST(MqttSettings, RefusesEachBadKeyByName)
{
    const struct {
        const char* section;
        const char* message_start;
    } cases[] = {
        {R"([])", "mqtt: must be an object"},
        {R"({"port":0})", "mqtt.port: must be a whole number from 1 to 65535"},
        {R"({"port":"1883"})", "mqtt.port: must be a whole number"},
        {R"({"host":""})", "mqtt.host: must be a non-empty text"},
        {R"({"client_id":"a b"})", "mqtt.client_id: must be 1 to 64"},
        {R"({"prefix":"a/+/b"})", "mqtt.prefix: must be topic levels"},
        {R"({"prefix":"a//b"})", "mqtt.prefix: must be topic levels"},
        {R"({"prefix":""})", "mqtt.prefix: must be topic levels"},
        {R"({"commands":"yes"})", "mqtt.commands: must be true or false"},
        {R"({"password_file":"/nonexistent"})", "mqtt.password_file: needs mqtt.username"},
        {R"({"username":"u","password_file":"/nonexistent/pw"})", "mqtt.password_file: cannot read"},
        {R"({"ca_file":"/nonexistent/ca.crt"})", "mqtt.ca_file: cannot read"},
        {R"({"keepalive_seconds":1})", "mqtt.keepalive_seconds: must be a whole number from 5"},
        {R"({"brokr":"x"})", "mqtt.brokr: unknown key"},
        {R"({"protocol":"3"})", "mqtt.protocol: must be \"5\" or \"3.1.1\""},
        {R"({"protocol":5})", "mqtt.protocol: must be \"5\" or \"3.1.1\""},
        {R"({"hosts":[]})", "mqtt.hosts: must be an array of 1 to 16 \"HOST:PORT\""},
        {R"({"hosts":"a:1883"})", "mqtt.hosts: must be an array of 1 to 16"},
        {R"({"hosts":["a:1883","b:0"]})", "mqtt.hosts[1]: "},
        {R"({"hosts":["a:1883",7]})", "mqtt.hosts[1]: "},
        {R"({"hosts":["a:1883"],"port":1883})", "mqtt.hosts: give either it or mqtt.host and mqtt.port"},
        {R"({"outbox":"some"})", "mqtt.outbox: must be \"all\" or \"latest\""},
        {R"({"outbox_mb":2048})", "mqtt.outbox_mb: must be a whole number from 1 to 2047"},
        {R"({"outbox_mb":0})", "mqtt.outbox_mb: must be a whole number from 1 to 2047"},
        {R"({"message_expiry_seconds":60,"protocol":"3.1.1"})", "mqtt.message_expiry_seconds: needs mqtt.protocol \"5\""},
        {R"({"session_expiry_seconds":10})", "mqtt.session_expiry_seconds: must be a whole number from 60"},
        {R"({"status_topic":"homeassistant/#"})", "mqtt.status_topic: must be topic levels"},
        {R"({"area":""})", "mqtt.area: must be a non-empty text"},
        {R"({"manufacturer":7})", "mqtt.manufacturer: must be a non-empty text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        std::vector<std::string> faults;
        read_section(c.section, faults);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].rfind(c.message_start, 0), 0u) << faults[0];
        EXPECT_EQ(faults[0].find('\n'), std::string::npos);
    }

    const std::string file = ::testing::TempDir() + "mqtt-password";
    std::ofstream(file) << "s3cret\nsecond line\n";
    std::vector<std::string> faults;
    const Settings s = read_section(R"({"host":"broker","port":8883,"prefix":"site/a",
        "username":"gw","password_file":")" + file + R"(","commands":true})", faults);
    std::remove(file.c_str());
    EXPECT_TRUE(faults.empty()) << faults[0];
    ASSERT_EQ(s.brokers.size(), 1u);
    EXPECT_EQ(s.brokers[0].host, "broker");
    EXPECT_EQ(s.brokers[0].port, 8883);
    EXPECT_EQ(s.prefix, "site/a");
    EXPECT_EQ(s.password, "s3cret");
    EXPECT_TRUE(s.commands);
    EXPECT_EQ(s.protocol, Settings::Protocol::v5);
    EXPECT_EQ(read_section(R"({"protocol":"3.1.1"})", faults).protocol, Settings::Protocol::v311);
    EXPECT_FALSE(read_section("{}", faults).commands);  // off by default
    // Nodes of a cluster, in the order given, MQTT's port where none is given.
    const Settings cluster =
        read_section(R"({"hosts":["10.0.0.1:1884","[fd00::2]","node-3"],"outbox":"latest","outbox_mb":2})", faults);
    ASSERT_EQ(cluster.brokers.size(), 3u);
    EXPECT_EQ(tools::endpoint_text(cluster.brokers[0]), "10.0.0.1:1884");
    EXPECT_EQ(tools::endpoint_text(cluster.brokers[1]), "[fd00::2]:1883");
    EXPECT_EQ(tools::endpoint_text(cluster.brokers[2]), "node-3:1883");
    EXPECT_EQ(cluster.outbox_keep, Settings::OutboxKeep::latest);
    EXPECT_EQ(cluster.outbox_bytes, 2u * 1024 * 1024);
    EXPECT_EQ(read_section("{}", faults).outbox_keep, Settings::OutboxKeep::all);
    EXPECT_EQ(read_section("{}", faults).status_topic, "homeassistant/status");
    EXPECT_EQ(read_section(R"({"status_topic":""})", faults).status_topic, "");  // not listened to
    const Settings site = read_section(R"({"area":"Server room 2","manufacturer":"ACME"})", faults);
    EXPECT_EQ(site.area, "Server room 2");
    EXPECT_EQ(site.manufacturer, "ACME");
    EXPECT_TRUE(faults.empty());
}

// A section with several faults names every one of them, in the order of the keys read,
// and keeps the default of each setting at fault.
TEST(MqttSettings, ReportsEveryFault)
{
    std::vector<std::string> faults;
    const Settings s = read_section(R"({"port":0,"client_id":"a.b","prefix":"a/#","keepalive_seconds":"30",
        "brokr":1})", faults);
    // The vectors are compared whole, so wording, number and order all count. The unknown key
    // comes last, after the known ones, although it stands first when the keys are sorted by name.
    EXPECT_EQ(faults, (std::vector<std::string>{
                          "mqtt.port: must be a whole number from 1 to 65535",
                          "mqtt.client_id: must be 1 to 64 letters, digits, '-' or '_'",
                          "mqtt.prefix: must be topic levels without '+', '#', spaces or empty levels",
                          "mqtt.keepalive_seconds: must be a whole number from 5 to 3600",
                          "mqtt.brokr: unknown key",
                      }));
    // Compared with a default-constructed Settings rather than with literals, so a changed default
    // needs no change here.
    EXPECT_EQ(s.brokers[0].port, Settings().brokers[0].port);
    EXPECT_EQ(s.client_id, Settings().client_id);
    EXPECT_EQ(s.prefix, Settings().prefix);
    EXPECT_EQ(s.keepalive, Settings().keepalive);
}

// Commands are taken only in the forms listed, each read straight into the control
// session's write as an HTTP write of its kind is; anything else, an oversized payload
// included, is refused with a reason and never reaches a unit. A setpoint's range is the
// device's to judge, for MQTT as for HTTP.
TEST(MqttCommands, TakesOnlyWellFormedCommands)
{
    const std::optional<runtime::ControlWrite> refused;
    const struct {
        const char* what;
        std::string payload;
        std::optional<runtime::ControlWrite> write;
    } cases[] = {
        {"power", "ON", runtime::power_write(true)},
        {"power", "off", runtime::power_write(false)},
        {"power", "1", runtime::power_write(true)},
        {"power", "false", runtime::power_write(false)},
        {"mode", "auto", runtime::power_write(true)},
        {"mode", "off", runtime::power_write(false)},
        {"setpoint", "22.5", runtime::setpoint_write(22.5)},
        {"setpoint", "15", runtime::setpoint_write(15)},
        {"setpoint", "35.0", runtime::setpoint_write("35.0")},
        {"setpoint", "14.9", runtime::setpoint_write(14.9)},
        {"setpoint", "40", runtime::setpoint_write(40)},
        {"power", "On ", refused},
        {"power", "", refused},
        {"mode", "cool", refused},
        {"setpoint", "-20", refused},
        {"setpoint", "2e1", refused},
        {"setpoint", "nan", refused},
        {"setpoint", "22.", refused},
        {"setpoint", "1.2.3", refused},
        {"setpoint", std::string("22\0", 3), refused},
        {"setpoint", std::string(65, '2'), refused},
        {"write", "1", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.payload);
        const Asked asked = parse_command(c.what, c.payload);
        ASSERT_EQ(std::holds_alternative<runtime::ControlWrite>(asked), c.write.has_value());
        if (!c.write) {
            EXPECT_FALSE(std::get<std::string>(asked).empty());
            continue;
        }
        const runtime::ControlWrite& write = std::get<runtime::ControlWrite>(asked);
        EXPECT_EQ(write.code, c.write->code);
        EXPECT_EQ(write.payload, c.write->payload);
        EXPECT_EQ(write.read_back, c.write->read_back);
    }
    // What the result repeats is valid JSON whatever the payload held.
    const Json::Value result =
        json(result_payload("setpoint", std::string("\xff\x01\"", 3), runtime::refused("bad"), std::chrono::system_clock::time_point{}));
    EXPECT_EQ(result["verdict"], "refused");
    EXPECT_FALSE(result.isMember("payload"));
}

// Discovery gives every document member one entity with an ASCII id of its own: numbers
// and codes as sensors, numbers with class and unit, state bits and alarms as binary
// sensors (alarms on their alarm topics), and a climate entity whose command topics appear
// only when commands are on; the config topics the state bits had as sensors are emptied.
TEST(MqttDiscovery, DescribesEveryMemberOnce)
{
    Settings settings;
    settings.client_id = "gw";
    const BrokerUnit unit{"room-a", "line-1", 3};
    const auto messages = discovery_messages(settings, unit);
    namespace doc = hr31vnt::document;
    std::size_t alarms = 0;
    std::size_t state_bits = 0;
    for (const doc::Member* m : doc::members) {
        alarms += m->kind == doc::ValueKind::alarm_flag;
        state_bits += m->kind == doc::ValueKind::state_bit;
    }
    std::set<std::string> ids;
    std::size_t binary = 0;
    std::size_t on_alarm_topics = 0;
    std::set<std::string> emptied;
    std::map<std::string, Json::Value> configs;  // by topic
    for (const Message& m : messages) {
        SCOPED_TRACE(m.topic);
        EXPECT_TRUE(m.retain);
        EXPECT_EQ(m.topic.rfind("homeassistant/", 0), 0u);
        for (const char ch : m.topic) EXPECT_TRUE(ch > ' ' && ch < 127);
        if (m.payload.empty()) {
            emptied.insert(m.topic);
            continue;
        }
        const Json::Value& c = configs[m.topic] = json(m.payload);
        EXPECT_TRUE(ids.insert(c["unique_id"].asString()).second);
        EXPECT_EQ(c["device"]["name"], "room-a");
        if (m.topic.find("/binary_sensor/") != std::string::npos) {
            ++binary;
            on_alarm_topics += c["state_topic"].asString().rfind("hr31vnt/room-a/alarm/", 0) == 0;
        }
    }
    EXPECT_EQ(binary, alarms + state_bits);
    EXPECT_EQ(on_alarm_topics, alarms);
    EXPECT_EQ(configs.size(), doc::top_level_member_count - 2 + 1);  // members and the climate
    EXPECT_EQ(emptied.size(), state_bits);
    EXPECT_EQ(emptied.count("homeassistant/sensor/gw_room-a/fan_running/config"), 1u);
    EXPECT_EQ(configs.count("homeassistant/binary_sensor/gw_room-a/fan_running/config"), 1u);
    for (const doc::Member& m : doc::analog_members) {
        const std::string topic = "homeassistant/sensor/gw_room-a/" + std::string(m.name) + "/config";
        ASSERT_EQ(configs.count(topic), 1u) << topic;
        EXPECT_TRUE(configs[topic].isMember("unit_of_measurement")) << topic;
    }
    const std::string climate_topic = "homeassistant/climate/gw_room-a/climate/config";
    ASSERT_EQ(configs.count(climate_topic), 1u);
    EXPECT_FALSE(configs[climate_topic].isMember("temperature_command_topic"));

    settings.commands = true;
    Json::Value with_commands;
    for (const Message& m : discovery_messages(settings, unit))
        if (m.topic == climate_topic) with_commands = json(m.payload);
    EXPECT_EQ(with_commands["temperature_command_topic"], "hr31vnt/room-a/set/setpoint");
    EXPECT_EQ(with_commands["power_command_topic"], "hr31vnt/room-a/set/power");
    EXPECT_EQ(with_commands["mode_command_topic"], "hr31vnt/room-a/set/mode");
}

// Each quantity's sensor carries its unit and Home Assistant class (a speed has no class
// that fits; a code is an enum), and one sensor's config is exactly this text.
TEST(MqttDiscovery, SensorsCarryTheirUnitAndClass)
{
    Settings settings;
    settings.client_id = "gw";
    const auto messages = discovery_messages(settings, BrokerUnit{"room-a", "line-1", 3});
    const auto payload_of = [&](const std::string& name) -> std::optional<std::string> {
        for (const Message& m : messages)
            if (m.topic == "homeassistant/sensor/gw_room-a/" + name + "/config") return m.payload;
        return std::nullopt;
    };
    const struct {
        const char* name;
        const char* unit;          // nullptr: none given
        const char* device_class;  // nullptr: none given
    } cases[] = {
        {"ret_temp", "°C", "temperature"},       {"ret_humi_set", "%", "humidity"},
        {"humidifier_current", "A", "current"},  {"high_pressure", "bar", "pressure"},
        {"outdoor_fan_speed", "rpm", nullptr},   {"undervoltage_limit", "V", "voltage"},
        {"grid_frequency", "Hz", "frequency"},   {"temp_ctrl_mode", nullptr, "enum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> payload = payload_of(c.name);
        ASSERT_TRUE(payload);
        const Json::Value config = json(*payload);
        const auto given = [&](const char* key) {
            return config.isMember(key) ? config[key].asString() : std::string("(none)");
        };
        EXPECT_EQ(given("unit_of_measurement"), c.unit != nullptr ? c.unit : "(none)");
        EXPECT_EQ(given("device_class"), c.device_class != nullptr ? c.device_class : "(none)");
    }
    EXPECT_EQ(payload_of("ret_temp"),
              R"({"availability":[{"topic":"hr31vnt/room-a/availability"},)"
              R"({"topic":"hr31vnt/gateway/gw/availability"}],"availability_mode":"all",)"
              R"("default_entity_id":"sensor.room_a_ret_temp",)"
              R"("device":{"hw_version":"slave 3 on line-1","identifiers":["hr31vnt_gw_room-a"],)"
              R"("model":"HR31VNT","name":"room-a"},)"
              R"("device_class":"temperature","name":"回风温度测量值",)"
              R"("origin":{"name":"hr31vnt-gateway","sw_version":")" HR31VNT_VERSION R"("},)"
              R"("state_class":"measurement","state_topic":"hr31vnt/room-a/state",)"
              R"("suggested_display_precision":1,)"
              R"("unique_id":"gw_room-a_ret_temp","unit_of_measurement":"°C",)"
              R"("value_template":"{{ value_json['回风温度测量值'] }}"})");
}

// Each alarm's state comes from its own flag in the record: a record with one flag set
// raises exactly that alarm; a record of another length gives none.
TEST(MqttAlarms, EachAlarmReadsItsOwnFlag)
{
    namespace doc = hr31vnt::document;
    for (const doc::Member& m : doc::status_members) {
        if (m.kind != doc::ValueKind::alarm_flag) continue;
        SCOPED_TRACE(m.name);
        std::vector<unsigned char> record(sizeof(HR31VNT_Data_t), 0);
        // A register takes two bytes, counted from where the first read block starts in the
        // record: register 5 lies 10 bytes after that start.
        const std::size_t at = hr31vnt::read_blocks[0].record_offset +
                               2 * static_cast<std::size_t>(m.register_number);
        // The word is stored low byte first. For bit 9 it is 0x0200, so the byte at "at" stays 0
        // and the next one becomes 2.
        const unsigned word = 1u << m.bit;
        record[at] = static_cast<unsigned char>(word & 0xFF);
        record[at + 1] = static_cast<unsigned char>(word >> 8);
        const auto states = alarm_states(record);
        ASSERT_TRUE(states);
        // Compares every reported alarm, not just the one set, so two alarms reading the same flag
        // would show up here.
        for (const auto& [name, raised] : *states) EXPECT_EQ(raised, name == m.name) << name;
    }
    // One byte short is enough to be refused: the result is empty rather than a set of alarms read
    // from part of a record.
    EXPECT_FALSE(alarm_states(std::vector<unsigned char>(sizeof(HR31VNT_Data_t) - 1, 0)));
}

// The discovery configs as Home Assistant reads them: every config the gateway makes for a
// unit checked against the rules of Home Assistant's documentation, written out below as
// tables, and what each member of the document becomes there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "mqtt/messages.h"
#include "mqtt/settings.h"
#include "status/document_members.h"

using namespace gateway_mqtt;

namespace {

namespace doc = hr31vnt::document;
using Names = std::set<std::string>;

// Home Assistant's documentation as of its release 2025.10, when default_entity_id took the
// place of object_id (which 2026.4 ignores): home-assistant.io's source/_integrations/
// sensor.mqtt, binary_sensor.mqtt and climate.mqtt (the keys of each component's config),
// mqtt (the origin of a discovery message), sensor and binary_sensor (their device classes,
// the sensor's with its units).

// Keys every entity component takes.
const Names entity_keys{
    "availability", "availability_mode", "availability_template", "availability_topic", "default_entity_id",
    "device", "enabled_by_default", "encoding", "entity_category", "entity_picture", "icon",
    "json_attributes_template", "json_attributes_topic", "name", "origin", "payload_available",
    "payload_not_available", "qos", "unique_id",
};

struct Component {
    Names keys;      // besides entity_keys
    Names required;  // of those
};

const std::map<std::string, Component> components{
    {"sensor",
     {{"device_class", "expire_after", "force_update", "last_reset_value_template", "options", "state_class",
       "state_topic", "suggested_display_precision", "unit_of_measurement", "value_template"},
      {"state_topic"}}},
    {"binary_sensor",
     {{"device_class", "expire_after", "force_update", "off_delay", "payload_off", "payload_on", "state_topic",
       "value_template"},
      {"state_topic"}}},
    {"climate",
     {{"action_template",
       "action_topic",
       "current_humidity_template",
       "current_humidity_topic",
       "current_temperature_template",
       "current_temperature_topic",
       "fan_mode_command_template",
       "fan_mode_command_topic",
       "fan_mode_state_template",
       "fan_mode_state_topic",
       "fan_modes",
       "initial",
       "max_humidity",
       "max_temp",
       "min_humidity",
       "min_temp",
       "mode_command_template",
       "mode_command_topic",
       "mode_state_template",
       "mode_state_topic",
       "modes",
       "optimistic",
       "payload_off",
       "payload_on",
       "power_command_template",
       "power_command_topic",
       "precision",
       "preset_mode_command_template",
       "preset_mode_command_topic",
       "preset_mode_state_topic",
       "preset_mode_value_template",
       "preset_modes",
       "retain",
       "swing_horizontal_mode_command_template",
       "swing_horizontal_mode_command_topic",
       "swing_horizontal_mode_state_template",
       "swing_horizontal_mode_state_topic",
       "swing_horizontal_modes",
       "swing_mode_command_template",
       "swing_mode_command_topic",
       "swing_mode_state_template",
       "swing_mode_state_topic",
       "swing_modes",
       "target_humidity_command_template",
       "target_humidity_command_topic",
       "target_humidity_state_template",
       "target_humidity_state_topic",
       "temp_step",
       "temperature_command_template",
       "temperature_command_topic",
       "temperature_high_command_template",
       "temperature_high_command_topic",
       "temperature_high_state_template",
       "temperature_high_state_topic",
       "temperature_low_command_template",
       "temperature_low_command_topic",
       "temperature_low_state_template",
       "temperature_low_state_topic",
       "temperature_state_template",
       "temperature_state_topic",
       "temperature_unit",
       "value_template"},
      {}}},
};

const Names device_keys{"configuration_url", "connections", "hw_version", "identifiers", "manufacturer",
                        "model", "model_id", "name", "serial_number", "suggested_area", "sw_version",
                        "via_device"};
const Names origin_keys{"name", "sw_version", "support_url"};
const Names availability_keys{"payload_available", "payload_not_available", "topic", "value_template"};
const Names availability_modes{"all", "any", "latest"};
const Names state_classes{"measurement", "measurement_angle", "total", "total_increasing"};
const Names climate_modes{"auto", "off", "cool", "heat", "dry", "fan_only"};

// The sensor's device classes and the units each takes; none listed: unitless.
const std::map<std::string, Names> sensor_classes{
    {"absolute_humidity", {"g/m³", "mg/m³"}},
    {"apparent_power", {"mVA", "VA"}},
    {"aqi", {}},
    {"area", {"m²", "cm²", "km²", "mm²", "in²", "ft²", "yd²", "mi²", "ac", "ha"}},
    {"atmospheric_pressure", {"cbar", "bar", "hPa", "mmHg", "inHg", "kPa", "mbar", "Pa", "psi"}},
    {"battery", {"%"}},
    {"blood_glucose_concentration", {"mg/dL", "mmol/L"}},
    {"carbon_dioxide", {"ppm"}},
    {"carbon_monoxide", {"ppm"}},
    {"current", {"A", "mA"}},
    {"data_rate", {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "B/s", "kB/s", "MB/s", "GB/s", "KiB/s", "MiB/s", "GiB/s"}},
    {"data_size", {"bit", "kbit", "Mbit", "Gbit", "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "KiB", "MiB",
                   "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"}},
    {"date", {}},
    {"distance", {"km", "m", "cm", "mm", "mi", "nmi", "yd", "in"}},
    {"duration", {"d", "h", "min", "s", "ms", "µs"}},
    {"energy", {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal", "Gcal"}},
    {"energy_distance", {"kWh/100km", "Wh/km", "mi/kWh", "km/kWh"}},
    {"energy_storage", {"J", "kJ", "MJ", "GJ", "mWh", "Wh", "kWh", "MWh", "GWh", "TWh", "cal", "kcal", "Mcal", "Gcal"}},
    {"enum", {}},
    {"frequency", {"Hz", "kHz", "MHz", "GHz"}},
    {"gas", {"L", "m³", "ft³", "CCF"}},
    {"humidity", {"%"}},
    {"illuminance", {"lx"}},
    {"irradiance", {"W/m²", "BTU/(h⋅ft²)"}},
    {"moisture", {"%"}},
    {"monetary", {}},
    {"nitrogen_dioxide", {"µg/m³"}},
    {"nitrogen_monoxide", {"µg/m³"}},
    {"nitrous_oxide", {"µg/m³"}},
    {"ozone", {"µg/m³"}},
    {"ph", {}},
    {"pm1", {"µg/m³"}},
    {"pm25", {"µg/m³"}},
    {"pm10", {"µg/m³"}},
    {"power_factor", {"%"}},
    {"power", {"mW", "W", "kW", "MW", "GW", "TW"}},
    {"precipitation", {"cm", "in", "mm"}},
    {"precipitation_intensity", {"in/d", "in/h", "mm/d", "mm/h"}},
    {"pressure", {"Pa", "kPa", "hPa", "bar", "cbar", "mbar", "mmHg", "inHg", "psi"}},
    {"reactive_energy", {"varh", "kvarh"}},
    {"reactive_power", {"var", "kvar"}},
    {"signal_strength", {"dB", "dBm"}},
    {"sound_pressure", {"dB", "dBA"}},
    {"speed", {"ft/s", "in/d", "in/h", "in/s", "km/h", "kn", "m/s", "mph", "mm/d", "mm/s"}},
    {"sulphur_dioxide", {"µg/m³"}},
    {"temperature", {"°C", "°F", "K"}},
    {"timestamp", {}},
    {"volatile_organic_compounds", {"µg/m³", "mg/m³"}},
    {"volatile_organic_compounds_parts", {"ppm", "ppb"}},
    {"voltage", {"V", "mV", "µV", "kV", "MV"}},
    {"volume", {"L", "mL", "gal", "fl. oz.", "m³", "ft³", "CCF"}},
    {"volume_flow_rate", {"m³/h", "m³/s", "ft³/min", "L/h", "L/min", "L/s", "gal/min", "mL/s"}},
    {"volume_storage", {"L", "mL", "gal", "fl. oz.", "m³", "ft³", "CCF"}},
    {"water", {"L", "gal", "m³", "ft³", "CCF"}},
    {"weight", {"kg", "g", "mg", "µg", "oz", "lb", "st"}},
    {"wind_direction", {"°"}},
    {"wind_speed", {"Beaufort", "ft/s", "km/h", "kn", "m/s", "mph"}},
};

const Names binary_sensor_classes{
    "battery", "battery_charging", "carbon_monoxide", "cold", "connectivity", "door", "garage_door", "gas",
    "heat", "light", "lock", "moisture", "motion", "moving", "occupancy", "opening", "plug", "power",
    "presence", "problem", "running", "safety", "smoke", "sound", "tamper", "update", "vibration", "window",
};

Json::Value json(const std::string& text)
{
    Json::Value value;
    EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
    return value;
}

// Home Assistant's ids of discovery topics and of nodes: [a-zA-Z0-9_-].
bool topic_id(const std::string& id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '-';
    });
}

// An entity id's object part: [a-z0-9_], no '_' at either end or twice in a row.
bool object_id(const std::string& id)
{
    return !id.empty() && id.front() != '_' && id.back() != '_' && id.find("__") == std::string::npos &&
           std::all_of(id.begin(), id.end(),
                       [](unsigned char c) { return std::islower(c) != 0 || std::isdigit(c) != 0 || c == '_'; });
}

void expect_keys_within(const Json::Value& object, const Names& allowed, const std::string& what)
{
    for (const std::string& key : object.getMemberNames())
        EXPECT_EQ(allowed.count(key), 1u) << what << " has no key " << key;
}

// Every rule of the tables above that `config`, published on `topic`, must keep.
void check_config(const std::string& topic, const Json::Value& config)
{
    SCOPED_TRACE(topic);
    // <discovery_prefix>/<component>/<node_id>/<object_id>/config
    std::vector<std::string> levels;
    for (std::size_t at = 0; at <= topic.size();) {
        const std::size_t slash = std::min(topic.find('/', at), topic.size());
        levels.push_back(topic.substr(at, slash - at));
        at = slash + 1;
    }
    ASSERT_EQ(levels.size(), 5u);
    EXPECT_EQ(levels[4], "config");
    EXPECT_TRUE(topic_id(levels[2]) && topic_id(levels[3]));
    const std::string& name = levels[1];
    const auto component = components.find(name);
    ASSERT_NE(component, components.end()) << "no component " << name;

    ASSERT_TRUE(config.isObject());
    Names allowed = entity_keys;
    allowed.insert(component->second.keys.begin(), component->second.keys.end());
    expect_keys_within(config, allowed, name);
    for (const std::string& key : component->second.required) EXPECT_TRUE(config.isMember(key)) << key;

    EXPECT_TRUE(config["name"].isString() || config["name"].isNull());
    EXPECT_TRUE(config["unique_id"].isString());
    const std::string entity_id = config["default_entity_id"].asString();
    EXPECT_EQ(entity_id.rfind(name + ".", 0), 0u) << entity_id;
    EXPECT_TRUE(object_id(entity_id.substr(std::min(entity_id.size(), name.size() + 1)))) << entity_id;

    const Json::Value& device = config["device"];
    expect_keys_within(device, device_keys, "device");
    EXPECT_TRUE(device["identifiers"].isArray() && !device["identifiers"].empty());
    const Json::Value& origin = config["origin"];
    expect_keys_within(origin, origin_keys, "origin");
    EXPECT_TRUE(origin["name"].isString());

    ASSERT_TRUE(config["availability"].isArray());
    for (const Json::Value& entry : config["availability"]) {
        expect_keys_within(entry, availability_keys, "availability");
        EXPECT_TRUE(entry["topic"].isString());
    }
    EXPECT_EQ(availability_modes.count(config["availability_mode"].asString()), 1u);

    if (config.isMember("entity_category")) {
        const std::string category = config["entity_category"].asString();
        // A sensor of either kind is only ever diagnostic: "config" is for what can be set.
        if (name == "sensor" || name == "binary_sensor") {
            EXPECT_EQ(category, "diagnostic");
        } else {
            EXPECT_TRUE(category == "config" || category == "diagnostic") << category;
        }
    }

    if (name == "sensor") {
        const std::string device_class = config["device_class"].asString();
        const bool numeric = config.isMember("unit_of_measurement") || config.isMember("state_class") ||
                             config.isMember("suggested_display_precision");
        if (config.isMember("device_class")) {
            const auto units = sensor_classes.find(device_class);
            ASSERT_NE(units, sensor_classes.end()) << "no sensor class " << device_class;
            if (!units->second.empty()) {
                EXPECT_EQ(units->second.count(config["unit_of_measurement"].asString()), 1u)
                    << device_class << " takes no unit " << config["unit_of_measurement"];
            }
        }
        // An enum's states are its options, and it is no number.
        EXPECT_EQ(config.isMember("options"), device_class == "enum");
        if (device_class == "enum") {
            EXPECT_TRUE(config["options"].isArray() && !config["options"].empty());
            EXPECT_FALSE(numeric);
        }
        if (config.isMember("state_class")) {
            EXPECT_EQ(state_classes.count(config["state_class"].asString()), 1u);
        }
        if (config.isMember("suggested_display_precision")) {
            EXPECT_TRUE(config["suggested_display_precision"].isUInt());
        }
    }
    if (name == "binary_sensor" && config.isMember("device_class")) {
        EXPECT_EQ(binary_sensor_classes.count(config["device_class"].asString()), 1u) << config["device_class"];
    }
    if (name == "climate") {
        for (const Json::Value& mode : config["modes"]) EXPECT_EQ(climate_modes.count(mode.asString()), 1u) << mode;
        const double precision = config["precision"].asDouble();
        EXPECT_TRUE(precision == 0.1 || precision == 0.5 || precision == 1.0) << precision;
        EXPECT_TRUE(config["temperature_unit"] == "C" || config["temperature_unit"] == "F");
    }
}

// A unit's configs by topic, the emptied ones left out.
std::map<std::string, Json::Value> configs_of(const Settings& settings, const BrokerUnit& unit)
{
    std::map<std::string, Json::Value> configs;
    for (const Message& m : discovery_messages(settings, unit))
        if (!m.payload.empty()) configs[m.topic] = json(m.payload);
    return configs;
}

}  // namespace

// Every config the gateway makes for a unit, with commands on and off, a site's area and
// manufacturer given or not, keeps Home Assistant's documented rules: the keys of its
// component, of its device and origin, the device classes of its component, the units of
// a sensor's class; no two of a gateway's entities share a unique id.
TEST(HomeAssistantDiscovery, EveryConfigKeepsTheDocumentedRules)
{
    for (const bool commands : {false, true}) {
        for (const char* area : {"", "Server room 2"}) {
            SCOPED_TRACE(std::string(commands ? "commands on" : "commands off") + ", area \"" + area + "\"");
            Settings settings;
            settings.commands = commands;
            settings.area = area;
            settings.manufacturer = *area == '\0' ? "" : "ACME";
            std::set<std::string> unique_ids;
            for (const BrokerUnit& unit : {BrokerUnit{"room-a", "line-1", 3}, BrokerUnit{"Hall_2", "line-2", 1}}) {
                const auto configs = configs_of(settings, unit);
                EXPECT_EQ(configs.size(), doc::members.size() + 1);  // and the climate
                for (const auto& [topic, config] : configs) {
                    check_config(topic, config);
                    EXPECT_TRUE(unique_ids.insert(config["unique_id"].asString()).second);
                    EXPECT_FALSE(config.isMember("object_id"));  // ignored from Home Assistant 2026.4
                    EXPECT_EQ(config["device"]["suggested_area"].asString(), area);  // the site's, every unit's
                    EXPECT_EQ(config["device"]["manufacturer"].asString(), settings.manufacturer);
                    EXPECT_EQ(config["origin"]["sw_version"], HR31VNT_VERSION);
                }
            }
        }
    }
}

// What each kind of member becomes in Home Assistant: a measured number a measurement
// sensor shown to its scale, a setting (setpoint, alarm limit, control code) a diagnostic
// sensor, a state bit a binary sensor of its two texts, a code an enum of its texts and
// the invalid one, an alarm a binary sensor whose class says what it means.
TEST(HomeAssistantDiscovery, EachMemberAsItsKindAndMeaning)
{
    const struct {
        const char* name;
        const char* component;
        const char* device_class;  // "": none
        const char* unit;          // "": none
        int precision;             // -1: none
        const char* category;      // "": none
        bool measurement;
    } cases[] = {
        {"ret_temp", "sensor", "temperature", "°C", 1, "", true},
        {"evap_pressure", "sensor", "pressure", "bar", 1, "", true},
        {"indoor_fan_speed", "sensor", "", "rpm", 0, "", true},
        {"phase_a_voltage", "sensor", "voltage", "V", 1, "", true},
        {"ret_temp_set", "sensor", "temperature", "°C", 1, "diagnostic", false},
        {"sup_humi_set", "sensor", "humidity", "%", 1, "diagnostic", false},
        {"ret_temp_high_limit", "sensor", "temperature", "°C", 1, "diagnostic", false},
        {"overvoltage_limit", "sensor", "voltage", "V", 1, "diagnostic", false},
        {"power_switch", "sensor", "enum", "", -1, "", false},
        {"temp_ctrl_mode", "sensor", "enum", "", -1, "diagnostic", false},
        {"alarm_clear", "sensor", "enum", "", -1, "diagnostic", false},
        {"unit_running", "binary_sensor", "running", "", -1, "", false},
        {"dehumidifying", "binary_sensor", "running", "", -1, "", false},
        {"smoke", "binary_sensor", "smoke", "", -1, "", false},
        {"water_overflow", "binary_sensor", "moisture", "", -1, "", false},
        {"ret_temp_high", "binary_sensor", "heat", "", -1, "", false},
        {"sup_temp_low", "binary_sensor", "cold", "", -1, "", false},
        {"general_alarm", "binary_sensor", "problem", "", -1, "", false},
        {"filter_alarm", "binary_sensor", "problem", "", -1, "", false},
    };
    Settings settings;
    settings.client_id = "gw";
    const auto configs = configs_of(settings, BrokerUnit{"room-a", "line-1", 3});
    const auto given = [](const Json::Value& config, const char* key) {
        return config.isMember(key) ? config[key].asString() : std::string();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = configs.find("homeassistant/" + std::string(c.component) + "/gw_room-a/" + c.name + "/config");
        ASSERT_NE(found, configs.end());
        const Json::Value& config = found->second;
        const doc::Member& m = *doc::member_named(c.name);
        EXPECT_EQ(config["name"], m.key);
        EXPECT_EQ(given(config, "device_class"), c.device_class);
        EXPECT_EQ(given(config, "unit_of_measurement"), c.unit);
        EXPECT_EQ(config.isMember("suggested_display_precision") ? config["suggested_display_precision"].asInt() : -1,
                  c.precision);
        EXPECT_EQ(given(config, "entity_category"), c.category);
        EXPECT_EQ(given(config, "state_class"), c.measurement ? "measurement" : "");
        if (m.kind == doc::ValueKind::state_bit) {
            // The state topic carries the document: the template picks the member's text.
            EXPECT_EQ(config["state_topic"], "hr31vnt/room-a/state");
            EXPECT_EQ(config["value_template"], std::string("{{ value_json['") + m.key + "'] }}");
            EXPECT_EQ(config["payload_on"], m.texts[1]);
            EXPECT_EQ(config["payload_off"], m.texts[0]);
        }
        if (m.kind == doc::ValueKind::code_word) {
            Json::Value options;
            for (const char* text : {m.texts[0], m.texts[1], doc::invalid_code_text}) options.append(text);
            EXPECT_EQ(config["options"], options);
        }
        if (m.kind == doc::ValueKind::alarm_flag) {
            EXPECT_EQ(config["state_topic"], "hr31vnt/room-a/alarm/" + std::string(m.name));
        }
    }
}

// default_entity_id names the entity that object_id named before it: Home Assistant made
// the entity id of "UNIT_NAME" in lower case, each run of other characters than letters
// and digits one '_', none at either end.
TEST(HomeAssistantDiscovery, EntityIdsStayWhatObjectIdMadeThem)
{
    const struct {
        const char* unit;
        const char* topic;
        const char* entity_id;
    } cases[] = {
        {"room-a", "homeassistant/sensor/gw_room-a/ret_temp/config", "sensor.room_a_ret_temp"},
        {"room-a", "homeassistant/binary_sensor/gw_room-a/smoke/config", "binary_sensor.room_a_smoke"},
        {"room-a", "homeassistant/climate/gw_room-a/climate/config", "climate.room_a_climate"},
        {"Hall_2", "homeassistant/sensor/gw_Hall_2/ret_temp/config", "sensor.hall_2_ret_temp"},
        {"-x--Y_", "homeassistant/sensor/gw_-x--Y_/grid_frequency/config", "sensor.x_y_grid_frequency"},
        {"unit-1", "homeassistant/binary_sensor/gw_unit-1/fan_running/config", "binary_sensor.unit_1_fan_running"},
    };
    Settings settings;
    settings.client_id = "gw";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        const auto configs = configs_of(settings, BrokerUnit{c.unit, "line-1", 1});
        ASSERT_EQ(configs.count(c.topic), 1u);
        EXPECT_EQ(configs.at(c.topic)["default_entity_id"], c.entity_id);
    }
}

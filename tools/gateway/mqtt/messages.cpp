#include "mqtt/messages.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <json/value.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "device/hr31vnt_data.h"
#include "status/document_members.h"
#include "time_text.h"

namespace gateway_mqtt {
namespace {

namespace doc = hr31vnt::document;
namespace control = hr31vnt::control;
using doc::Member;
using doc::ValueKind;

// Empty indentation puts the JSON on one line, and emitUTF8 writes non-ASCII characters as they
// are instead of as escapes.
std::string json_text(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

// value_json['KEY'], the key as the document has it.
std::string member_template(const char* key) { return std::string("{{ value_json['") + key + "'] }}"; }

// What the climate entity shows: the power switch and the setpoint its commands write,
// and the return air it measures.
constexpr const Member& power = doc::named("power_switch");
constexpr const Member& setpoint = doc::named("ret_temp_set");
constexpr const Member& return_air = doc::named("ret_temp");
constexpr const Member& return_humidity = doc::named("ret_humi");
// The climate entity shows these members while commands write these registers. The build stops if
// the two part, since a setpoint or power command would then change something other than what the
// entity shows.
static_assert(power.register_number == control::power_switch_register);
static_assert(setpoint.register_number == control::setpoint_register);

// Members that set the unit up rather than say what it measures or does: its setpoints,
// the codes that choose its control and clear its alarms, and (limit_members) its alarm
// thresholds. Home Assistant shows them as diagnostic sensors: a number entity there
// needs a command topic, and the gateway writes none of them but the return-air setpoint,
// which the climate entity sets already.
constexpr std::array<const Member*, 6> settings_members{{
    &doc::named("ret_temp_set"),
    &doc::named("ret_humi_set"),
    &doc::named("sup_temp_set"),
    &doc::named("sup_humi_set"),
    &doc::named("temp_ctrl_mode"),
    &doc::named("alarm_clear"),
}};

bool is_setting(const Member& m)
{
    const bool limit = &m >= doc::limit_members.data() && &m < doc::limit_members.data() + doc::limit_members.size();
    return limit || std::find(settings_members.begin(), settings_members.end(), &m) != settings_members.end();
}

// Home Assistant's binary sensor class of each alarm that has one of its meaning; every
// other alarm is a "problem".
struct AlarmClass {
    const Member* alarm;
    const char* device_class;
};
constexpr std::array<AlarmClass, 6> alarm_classes{{
    {&doc::named("smoke"), "smoke"},
    {&doc::named("water_overflow"), "moisture"},
    {&doc::named("ret_temp_high"), "heat"},
    {&doc::named("sup_temp_high"), "heat"},
    {&doc::named("ret_temp_low"), "cold"},
    {&doc::named("sup_temp_low"), "cold"},
}};

const char* alarm_class(const Member& m)
{
    for (const AlarmClass& c : alarm_classes)
        if (c.alarm == &m) return c.device_class;
    return "problem";
}

// An entity id as Home Assistant makes it of a text (its slugify): lower case, each run of
// other characters than letters and digits one '_', none at either end. The ids given as
// default_entity_id are those Home Assistant made of the object_id given before it.
std::string entity_slug(const std::string& text)
{
    std::string slug;
    bool gap = false;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
            gap = true;
            continue;
        }
        if (gap && !slug.empty()) slug += '_';
        gap = false;
        slug += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return slug;
}

// How many decimals Home Assistant shows of a number: the unit's tenths, or none.
int display_precision(ValueKind kind) { return kind == ValueKind::scaled_number ? 1 : 0; }

}  // namespace

std::vector<Message> discovery_messages(const Settings& settings, const BrokerUnit& unit)
{
    std::vector<Message> out;
    if (settings.discovery_prefix.empty()) return out;
    const Topics topics(settings);
    const std::string node = settings.client_id + "_" + unit.name;
    const auto config_topic = [&](const char* component, const std::string& object) {
        return settings.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config";
    };

    Json::Value device;
    device["identifiers"].append("hr31vnt_" + node);
    device["name"] = unit.name;
    device["model"] = "HR31VNT";
    if (!settings.manufacturer.empty()) device["manufacturer"] = settings.manufacturer;
    if (!settings.area.empty()) device["suggested_area"] = settings.area;
    device["hw_version"] = "slave " + std::to_string(unit.slave) + " on " + unit.line;

    Json::Value origin;
    origin["name"] = "hr31vnt-gateway";
    origin["sw_version"] = HR31VNT_VERSION;

    Json::Value availability;
    Json::Value own;
    own["topic"] = topics.availability(unit.name);
    Json::Value gateway;
    gateway["topic"] = topics.gateway_availability();
    availability.append(own);
    availability.append(gateway);

    const auto entity = [&](const char* component, const std::string& object, Json::Value config) {
        config["unique_id"] = node + "_" + object;
        config["default_entity_id"] = std::string(component) + "." + entity_slug(unit.name + "_" + object);
        config["device"] = device;
        config["origin"] = origin;
        config["availability"] = availability;
        config["availability_mode"] = "all";
        out.push_back({config_topic(component, object), json_text(config), true});
    };

    for (const Member* member : doc::members) {
        const Member& m = *member;
        Json::Value config;
        config["name"] = m.key;
        if (m.kind == ValueKind::alarm_flag) {
            config["state_topic"] = topics.alarm(unit.name, m.name);
            config["payload_on"] = alarm_on;
            config["payload_off"] = alarm_off;
            config["device_class"] = alarm_class(m);
            entity("binary_sensor", m.name, config);
            continue;
        }
        config["state_topic"] = topics.state(unit.name);
        config["value_template"] = member_template(m.key);
        if (is_setting(m)) config["entity_category"] = "diagnostic";
        switch (m.kind) {
        case ValueKind::state_bit:
            config["payload_on"] = m.texts[1];
            config["payload_off"] = m.texts[0];
            config["device_class"] = "running";
            entity("binary_sensor", m.name, config);
            continue;
        case ValueKind::code_word:
            config["device_class"] = "enum";
            for (const char* text : {m.texts[0], m.texts[1], doc::invalid_code_text}) config["options"].append(text);
            break;
        default: {
            const doc::QuantityUnit& quantity = doc::unit_of(m.quantity);
            if (quantity.device_class != nullptr) config["device_class"] = quantity.device_class;
            if (quantity.symbol != nullptr) config["unit_of_measurement"] = quantity.symbol;
            config["suggested_display_precision"] = display_precision(m.kind);
            if (!is_setting(m)) config["state_class"] = "measurement";
        }
        }
        entity("sensor", m.name, config);
    }

    Json::Value climate;
    climate["name"] = Json::nullValue;  // the device's own name
    climate["modes"].append("off");
    climate["modes"].append("auto");
    climate["mode_state_topic"] = topics.state(unit.name);
    climate["mode_state_template"] = std::string("{{ 'auto' if value_json['") + power.key +
                                     "'] == '" + power.texts[1] + "' else 'off' }}";
    climate["temperature_state_topic"] = topics.state(unit.name);
    climate["temperature_state_template"] = member_template(setpoint.key);
    climate["current_temperature_topic"] = topics.state(unit.name);
    climate["current_temperature_template"] = member_template(return_air.key);
    climate["current_humidity_topic"] = topics.state(unit.name);
    climate["current_humidity_template"] = member_template(return_humidity.key);
    climate["min_temp"] = control::setpoint_min;
    climate["max_temp"] = control::setpoint_max;
    climate["temp_step"] = 0.5;
    climate["precision"] = 0.1;
    climate["temperature_unit"] = "C";
    if (settings.commands) {
        climate["mode_command_topic"] = topics.command(unit.name, "mode");
        climate["power_command_topic"] = topics.command(unit.name, "power");
        climate["payload_on"] = "ON";
        climate["payload_off"] = "OFF";
        climate["temperature_command_topic"] = topics.command(unit.name, "setpoint");
    }
    entity("climate", "climate", climate);

    // The state bits were sensors before they were binary sensors: an empty config on
    // their old topics takes those entities off Home Assistant.
    for (const Member* m : doc::members)
        if (m->kind == ValueKind::state_bit) out.push_back({config_topic("sensor", m->name), "", true});
    return out;
}

std::vector<std::string> retained_topics(const Settings& settings, const BrokerUnit& unit)
{
    const Topics topics(settings);
    std::vector<std::string> out;
    for (const Message& m : discovery_messages(settings, unit))
        if (m.retain) out.push_back(m.topic);
    out.push_back(topics.state(unit.name));
    out.push_back(topics.availability(unit.name));
    for (const Member* m : doc::members)
        if (m->kind == ValueKind::alarm_flag) out.push_back(topics.alarm(unit.name, m->name));
    return out;
}

std::optional<std::map<std::string, bool>> alarm_states(const std::vector<unsigned char>& record)
{
    // The size check must come before the copy, which reads a full structure's worth of bytes from
    // the record.
    if (record.size() != sizeof(HR31VNT_Data_t)) return std::nullopt;
    // Straight from the record: the flags the document's alarm members are made of,
    // without parsing the document again.
    HR31VNT_Data_t data;
    std::memcpy(&data, record.data(), sizeof data);
    std::map<std::string, bool> states;
    for (const Member* m : doc::members) {
        if (m->kind != ValueKind::alarm_flag) continue;
        // A register that yields no word counts as 0, so each alarm member still gets an entry in
        // the map.
        const std::uint16_t word = doc::register_word(data, m->register_number).value_or(0);
        states[m->name] = doc::bit_is_set(*m, word);
    }
    return states;
}

// Works on the text without parsing it: {"a":1} becomes {"time":"...","a":1}, and {} becomes
// {"time":"..."} with no comma. A text without a brace comes back unchanged.
std::string with_time(const std::string& object, std::chrono::system_clock::time_point time)
{
    const std::size_t brace = object.find('{');
    if (brace == std::string::npos) return object;
    const std::size_t next = object.find_first_not_of(" \t\r\n", brace + 1);
    const bool empty = next != std::string::npos && object[next] == '}';
    return object.substr(0, brace + 1) + "\"" + time_member + "\":\"" + tools::utc_text_ms(time) + "\"" +
           (empty ? "" : ",") + object.substr(brace + 1);
}

}  // namespace gateway_mqtt

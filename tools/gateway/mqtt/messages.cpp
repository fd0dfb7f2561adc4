#include "mqtt/messages.h"

#include <cstddef>
#include <memory>

#include <json/value.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "device/hr31vnt_data.h"
#include "status/document_keys.h"

namespace gateway_mqtt {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::Quantity;
using doc::ValueKind;

std::string json_text(const Json::Value& value)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

// Device class and unit of each quantity. The device names no units: these are the ones
// its scales read in (tenths of a degree Celsius, of a percent relative humidity, ...).
struct QuantityMeta {
    const char* device_class;  // nullptr: none fits
    const char* unit;
};

QuantityMeta meta(Quantity q)
{
    switch (q) {
    case Quantity::temperature: return {"temperature", "°C"};
    case Quantity::humidity: return {"humidity", "%"};
    case Quantity::current: return {"current", "A"};
    case Quantity::pressure: return {"pressure", "bar"};
    case Quantity::speed: return {nullptr, "rpm"};
    case Quantity::voltage: return {"voltage", "V"};
    case Quantity::frequency: return {"frequency", "Hz"};
    case Quantity::none: break;
    }
    return {nullptr, nullptr};
}

// value_json['KEY'], the key as the document has it.
std::string member_template(const char* key) { return std::string("{{ value_json['") + key + "'] }}"; }

const Member* member_at(int reg, int bit = -1)
{
    for (const Member& m : doc::status_members)
        if (m.register_number == reg && m.bit == bit) return &m;
    return nullptr;
}

template <typename Each>
void for_each_member(Each each)
{
    for (const Member& m : doc::status_members) each(m);
    for (const Member& m : doc::analog_members) each(m);
    for (const Member& m : doc::limit_members) each(m);
    for (const Member& m : doc::electrical_members) each(m);
    for (const Member& m : doc::alarm_clear_members) each(m);
}

}  // namespace

std::vector<Message> discovery_messages(const Settings& settings, const UnitInfo& unit)
{
    std::vector<Message> out;
    if (settings.discovery_prefix.empty()) return out;
    const Topics topics(settings);
    const std::string node = settings.client_id + "_" + unit.name;

    Json::Value device;
    device["identifiers"].append("hr31vnt_" + node);
    device["name"] = unit.name;
    device["model"] = "HR31VNT";
    device["suggested_area"] = unit.name;
    device["hw_version"] = "slave " + std::to_string(unit.slave) + " on " + unit.line;

    Json::Value availability;
    Json::Value own;
    own["topic"] = topics.availability(unit.name);
    Json::Value gateway;
    gateway["topic"] = topics.gateway_availability();
    availability.append(own);
    availability.append(gateway);

    const auto entity = [&](const char* component, const std::string& object, Json::Value config) {
        config["unique_id"] = node + "_" + object;
        config["object_id"] = unit.name + "_" + object;
        config["device"] = device;
        config["availability"] = availability;
        config["availability_mode"] = "all";
        out.push_back({settings.discovery_prefix + "/" + component + "/" + node + "/" + object +
                           "/config",
                       json_text(config), true});
    };

    for_each_member([&](const Member& m) {
        Json::Value config;
        config["name"] = m.key;
        if (m.kind == ValueKind::alarm_flag) {
            config["state_topic"] = topics.alarm(unit.name, m.name);
            config["payload_on"] = alarm_on;
            config["payload_off"] = alarm_off;
            config["device_class"] = "problem";
            entity("binary_sensor", m.name, config);
            return;
        }
        config["state_topic"] = topics.state(unit.name);
        config["value_template"] = member_template(m.key);
        if (m.kind == ValueKind::scaled_number || m.kind == ValueKind::plain_number) {
            const QuantityMeta q = meta(m.quantity);
            if (q.device_class != nullptr) config["device_class"] = q.device_class;
            if (q.unit != nullptr) config["unit_of_measurement"] = q.unit;
            config["state_class"] = "measurement";
        }
        entity("sensor", m.name, config);
    });

    namespace control = hr31vnt::control;
    const Member* power = member_at(control::power_switch_register);
    const Member* setpoint = member_at(control::setpoint_register);
    const Member* return_air = member_at(offsetof(HR31VNT_Status_t, ret_temp) / 2);
    const Member* return_humidity = member_at(offsetof(HR31VNT_Status_t, ret_humi) / 2);
    Json::Value climate;
    climate["name"] = Json::nullValue;  // the device's own name
    climate["modes"].append("off");
    climate["modes"].append("auto");
    climate["mode_state_topic"] = topics.state(unit.name);
    climate["mode_state_template"] = std::string("{{ 'auto' if value_json['") + power->key +
                                     "'] == '" + power->texts[1] + "' else 'off' }}";
    climate["temperature_state_topic"] = topics.state(unit.name);
    climate["temperature_state_template"] = member_template(setpoint->key);
    climate["current_temperature_topic"] = topics.state(unit.name);
    climate["current_temperature_template"] = member_template(return_air->key);
    climate["current_humidity_topic"] = topics.state(unit.name);
    climate["current_humidity_template"] = member_template(return_humidity->key);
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
    return out;
}

std::optional<std::map<std::string, bool>> alarm_states(const std::vector<unsigned char>& record)
{
    if (record.size() != sizeof(HR31VNT_Data_t)) return std::nullopt;
    // Straight from the record's status block: the flags the document's alarm members
    // are made of, without parsing the document again.
    std::map<std::string, bool> states;
    for (const Member& m : doc::status_members) {
        if (m.kind != ValueKind::alarm_flag) continue;
        const std::size_t at =
            offsetof(HR31VNT_Data_t, status_block) + 2 * static_cast<std::size_t>(m.register_number);
        const unsigned word = record[at] | static_cast<unsigned>(record[at + 1]) << 8;
        states[m.name] = (word >> m.bit & 1u) != 0;
    }
    return states;
}

}  // namespace gateway_mqtt

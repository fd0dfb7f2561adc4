#include "mqtt/command_payloads.h"

#include <algorithm>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "control/control_protocol.h"
#include "mqtt/messages.h"
#include "time_text.h"

namespace gateway_mqtt {
namespace {

bool printable_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= ' ' && c < 127; });
}

// Digits with at most one decimal point inside them, as a setpoint is written.
bool decimal_text(const std::string& text)
{
    if (text.empty() || text.size() > 8 || text.front() == '.' || text.back() == '.') return false;
    int points = 0;
    for (const char c : text) {
        if (c == '.') ++points;
        else if (c < '0' || c > '9') return false;
    }
    return points <= 1;
}

std::string too_long(std::size_t size)
{
    return "the payload is " + std::to_string(size) + " bytes, more than " + std::to_string(max_command_payload);
}

bool usable_id(const std::string& id)
{
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace

Asked parse_command(const std::string& what, const std::string& payload)
{
    if (payload.size() > max_command_payload) return too_long(payload.size());
    if (what == "power" || what == "mode") {
        static const char* const on_words[] = {"ON", "on", "true", "1"};
        static const char* const off_words[] = {"OFF", "off", "false", "0"};
        const auto is = [&](const char* const (&words)[4]) {
            return std::any_of(std::begin(words), std::end(words),
                               [&](const char* w) { return payload == w; });
        };
        if (what == "mode") {
            if (payload != "off" && payload != "auto")
                return std::string("mode takes off or auto");
            return runtime::power_write(payload == "auto");
        }
        if (is(on_words)) return runtime::power_write(true);
        if (is(off_words)) return runtime::power_write(false);
        return std::string("power takes ON or OFF");
    }
    if (what == "setpoint") {
        namespace control = hr31vnt::control;
        if (!decimal_text(payload))
            return "setpoint takes degrees from " + std::to_string(control::setpoint_min) + " to " +
                   std::to_string(control::setpoint_max) + " degrees, such as 22.5";
        // The device judges the range.
        return runtime::setpoint_write(payload);
    }
    return "no command " + (printable_ascii(what) ? what : std::string("of that name")) +
           " (power, mode, setpoint)";
}

ReadCommand read_command(const std::string& what, std::string_view payload)
{
    ReadCommand read;
    read.value = std::string(payload.substr(0, max_command_payload + 1));
    if (payload.size() > max_command_payload) {
        read.asked = too_long(payload.size());
        return read;
    }
    // No command's value begins so: the form with a command id.
    if (payload.substr(0, 1) == "{") {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value parsed;
        const Json::Value& v = parsed;  // looking a member up adds none
        if (!reader->parse(payload.data(), payload.data() + payload.size(), &parsed, nullptr) || !v.isObject() ||
            v.size() != 2 || !v["id"].isString() || !usable_id(v["id"].asString()) || !v["value"].isString()) {
            read.asked = std::string(
                R"(a command with an id is {"id":"ID","value":"VALUE"}, ID printable ASCII without spaces)");
            return read;
        }
        read.id = v["id"].asString();
        read.value = v["value"].asString();
    }
    read.asked = parse_command(what, read.value);
    return read;
}

std::string result_payload(const std::string& what, const std::string& payload,
                           const runtime::WriteResult& write, std::chrono::system_clock::time_point time,
                           const std::optional<std::string>& id)
{
    Json::Value result = runtime::result_json(write);
    result[time_member] = tools::utc_text_ms(time);
    result["command"] = printable_ascii(what) ? what : std::string();
    // What was asked for, as far as it is a short text; anything else is not repeated.
    if (payload.size() <= max_command_payload && printable_ascii(payload)) result["payload"] = payload;
    if (id) result["id"] = *id;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, result);
}

}  // namespace gateway_mqtt

#include "mqtt/command_payloads.h"

#include <algorithm>
#include <cstdlib>

#include <json/writer.h>

#include "control/control_protocol.h"
#include "mqtt/messages.h"
#include "record_columns.h"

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

}  // namespace

std::variant<Command, std::string> parse_command(std::size_t unit, const std::string& what,
                                                 const std::string& payload)
{
    if (payload.size() > max_command_payload)
        return "the payload is " + std::to_string(payload.size()) + " bytes, more than " +
               std::to_string(max_command_payload);
    Command command;
    command.unit = unit;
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
            command.on = payload == "auto";
        } else if (is(on_words)) {
            command.on = true;
        } else if (!is(off_words)) {
            return std::string("power takes ON or OFF");
        }
        command.kind = Command::Kind::power;
        return command;
    }
    if (what == "setpoint") {
        namespace control = hr31vnt::control;
        const std::string range = std::to_string(control::setpoint_min) + " to " +
                                  std::to_string(control::setpoint_max) + " degrees";
        if (!decimal_text(payload)) return "setpoint takes degrees from " + range + ", such as 22.5";
        const double degrees = std::strtod(payload.c_str(), nullptr);
        if (degrees < control::setpoint_min || degrees > control::setpoint_max)
            return "the unit accepts setpoints from " + range;
        command.kind = Command::Kind::setpoint;
        command.degrees = payload;
        return command;
    }
    return "no command " + (printable_ascii(what) ? what : std::string("of that name")) +
           " (power, mode, setpoint)";
}

runtime::ControlWrite control_write(const Command& command)
{
    if (command.kind == Command::Kind::power) return runtime::power_write(command.on);
    return runtime::setpoint_write(command.degrees);
}

std::string result_payload(const std::string& what, const std::string& payload,
                           const runtime::WriteResult& write, std::chrono::system_clock::time_point time)
{
    Json::Value result = runtime::result_json(write);
    result[time_member] = tools::utc_text_ms(time);
    result["command"] = printable_ascii(what) ? what : std::string();
    // What was asked for, as far as it is a short text; anything else is not repeated.
    if (payload.size() <= max_command_payload && printable_ascii(payload)) result["payload"] = payload;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, result);
}

}  // namespace gateway_mqtt

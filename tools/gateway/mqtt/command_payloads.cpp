#include "mqtt/command_payloads.h"

#include <algorithm>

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

}  // namespace

Asked parse_command(const std::string& what, const std::string& payload)
{
    if (payload.size() > max_command_payload)
        return "the payload is " + std::to_string(payload.size()) + " bytes, more than " +
               std::to_string(max_command_payload);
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

#pragma once
// The payloads of MQTT commands: what a command message asks for, checked, and the
// result message that answers it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include "runtime/control_session.h"

namespace gateway_mqtt {

// The longest command payload taken; a longer one is refused unread.
inline constexpr std::size_t max_command_payload = 64;

// A command from the broker, checked, for one of the gateway's units.
struct Command {
    enum class Kind { power, setpoint };
    std::size_t unit = 0;  // position in the gateway's unit list
    Kind kind = Kind::power;
    bool on = false;       // power
    std::string degrees;   // setpoint: a decimal text from 15 to 35, as the command gave it
};

// The write that carries the command out, as an HTTP write of the same kind.
runtime::ControlWrite control_write(const Command& command);

// Carries out a command on the unit's line and calls `done` with its result, from any
// thread, exactly once (unless the line stops first).
using CommandHandler =
    std::function<void(const Command&, std::function<void(runtime::WriteResult)> done)>;

// The command that PREFIX/UNIT/set/WHAT with `payload` asks for, or why it is refused.
// WHAT: "power" (ON, OFF, on, off, true, false, 1, 0), "mode" (off, auto: the climate
// entity's modes) or "setpoint" (degrees, e.g. 22.5).
std::variant<Command, std::string> parse_command(std::size_t unit, const std::string& what,
                                                 const std::string& payload);

// The JSON published on PREFIX/UNIT/result: the command, its payload and the write's
// result as HTTP writes answer it, and the time it was carried out or refused.
std::string result_payload(const std::string& what, const std::string& payload,
                           const runtime::WriteResult& result, std::chrono::system_clock::time_point time);

}  // namespace gateway_mqtt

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

// What a command asks for: the write that carries it out (the control session's, as an
// HTTP write of the same kind asks for it), or why it is refused unsent.
using Asked = std::variant<runtime::ControlWrite, std::string>;

// A command from the broker for one of the gateway's units, as it came and as it reads.
struct Command {
    std::size_t unit = 0;  // its number (the gateway's)
    std::string name;      // its name, as the topic has it
    std::string topic;     // PREFIX/UNIT/set/WHAT
    std::string what;      // the topic's last level
    std::string payload;   // as far as it was read: max_command_payload + 1 bytes at most
    Asked asked;
};

// A command's result, for its result message: from any thread, once.
using CommandAnswer = std::function<void(const runtime::WriteResult&)>;

// The gateway's write path: carries out or refuses `command` (refused ones too come to it)
// and hands its result to `answer`, exactly once. Never throws.
using CommandHandler = std::function<void(const Command& command, CommandAnswer answer)>;

// What PREFIX/UNIT/set/WHAT with `payload` asks for. WHAT: "power" (ON, OFF, on, off,
// true, false, 1, 0), "mode" (off, auto: the climate entity's modes) or "setpoint"
// (degrees as a decimal text, e.g. 22.5: the device judges the range, as for HTTP).
Asked parse_command(const std::string& what, const std::string& payload);

// The JSON published on PREFIX/UNIT/result: the command, its payload and the write's
// result as HTTP writes answer it, and the time it was carried out or refused.
std::string result_payload(const std::string& what, const std::string& payload,
                           const runtime::WriteResult& result, std::chrono::system_clock::time_point time);

}  // namespace gateway_mqtt

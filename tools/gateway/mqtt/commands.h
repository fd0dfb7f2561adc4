#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <variant>

#include <json/value.h>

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

// How a command ended, as HTTP writes end: "confirmed", "mismatch", "no answer" or "refused".
struct Verdict {
    std::string verdict;
    std::string detail;
    Json::Value read_back;  // the value read in the next cycle, or null
};

inline constexpr char verdict_confirmed[] = "confirmed";
inline constexpr char verdict_mismatch[] = "mismatch";
inline constexpr char verdict_no_answer[] = "no answer";
inline constexpr char verdict_refused[] = "refused";

// Carries out a command on the unit's line and calls `done` with its verdict, from any
// thread, exactly once (unless the line stops first).
using CommandHandler = std::function<void(const Command&, std::function<void(Verdict)> done)>;

// The command that PREFIX/UNIT/set/WHAT with `payload` asks for, or why it is refused.
// WHAT: "power" (ON, OFF, on, off, true, false, 1, 0), "mode" (off, auto: the climate
// entity's modes) or "setpoint" (degrees, e.g. 22.5).
std::variant<Command, std::string> parse_command(std::size_t unit, const std::string& what,
                                                 const std::string& payload);

// The JSON published on PREFIX/UNIT/result.
std::string result_payload(const std::string& what, const std::string& payload,
                           const Verdict& verdict);

}  // namespace gateway_mqtt

#pragma once
// A command from the centre to a site's unit by the contract (contract.h): its headers
// and payload, and the reading of one at the site.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/contract.h"
#include "fleet/site_message.h"

namespace fleet {

struct Command {
    std::string site;
    std::string unit;
    std::string what;      // the MQTT command level: power, setpoint, mode
    std::string payload;   // as an MQTT command's: ON, OFF, 22.5, off, auto
    std::string id;        // a name, unique: new_command_id()
    std::string identity;  // the token's name of whom it came from
    std::chrono::system_clock::time_point asked{};
    std::chrono::system_clock::time_point expires{};

    bool expired(std::chrono::system_clock::time_point now) const { return now >= expires; }
};

// Its headers; the subject is Names::command_subject(site, unit).
std::vector<Header> command_headers(const Command& command);

// The command of `subject`, its headers as `lookup` finds them and `payload`; nothing,
// with the reason in `error`, when the subject is no command's or a header is missing or
// malformed. What it asks for is the site's to judge (gateway_mqtt::parse_command).
std::optional<Command> read_command(const Names& names, std::string_view subject, const HeaderLookup& lookup,
                                    std::string payload, std::string& error);

// 32 hexadecimal digits from the system's random source: an id no other command has.
std::string new_command_id();

}  // namespace fleet

#pragma once
// POST /api/sites/SITE/units/UNIT/KIND: a command to a unit of the fleet, with the HTTP
// doors' token rules (a token of scope write), audited whatever comes of it, and answered
// with the site's result.

#include <optional>
#include <string>

#include "api/tokens.h"
#include "command_desk.h"
#include "fleet_view.h"
#include "http/message.h"

namespace fleet {

// The kinds of command, each POST .../KIND.
inline constexpr const char* command_kinds[] = {"power", "setpoint"};

// The MQTT command payload the body of POST .../KIND asks for, the bodies of the
// gateway's own writes: power {"on": true|false} is ON or OFF, setpoint {"degrees":
// number} the number as the shortest decimal text that reads back as it. Nothing, with
// the reason in `error`, when the body is not the kind's.
std::optional<std::string> command_payload(const std::string& kind, const std::string& body, std::string& error);

void serve_command(const Fleet& fleet, CommandDesk& desk, const gateway::TokenStore& tokens,
                   const gateway::Request& req, const std::string& site, const std::string& unit,
                   const std::string& kind, gateway::Reply reply);

}  // namespace fleet

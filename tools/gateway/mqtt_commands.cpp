#include "mqtt_commands.h"

#include <cstdlib>

#include <json/value.h>
#include <json/writer.h>

#include "write_command.h"

namespace gateway {

gateway_mqtt::Verdict carry_out_mqtt(runtime::UnitAccess& unit, const gateway_mqtt::Command& command)
{
    Json::Value body;
    std::string kind;
    if (command.kind == gateway_mqtt::Command::Kind::power) {
        kind = "power";
        body["on"] = command.on;
    } else {
        kind = "setpoint";
        // A checked decimal text of at most 8 characters: exact enough as a double.
        body["degrees"] = std::strtod(command.degrees.c_str(), nullptr);
    }
    std::string error;
    const std::optional<WriteCommand> write = parse_write(kind, Json::FastWriter().write(body), error);
    if (!write) return {gateway_mqtt::verdict_refused, error, Json::nullValue};
    WriteOutcome outcome = carry_out(unit, *write);
    return {outcome.verdict, outcome.detail, outcome.read_back};
}

}  // namespace gateway

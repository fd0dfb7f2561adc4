#pragma once

#include "mqtt/commands.h"
#include "runtime/line.h"

namespace gateway {

// An MQTT command carried out on the unit's line thread exactly as the HTTP write of the
// same kind (power {"on":...}, setpoint {"degrees":...}), with the same verdicts.
gateway_mqtt::Verdict carry_out_mqtt(runtime::UnitAccess& unit, const gateway_mqtt::Command& command);

}  // namespace gateway

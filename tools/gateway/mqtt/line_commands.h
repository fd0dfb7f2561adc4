#pragma once

#include <cstddef>
#include <vector>

#include "mqtt/commands.h"
#include "runtime/line.h"

namespace gateway_mqtt {

// Where a unit of the gateway's list is: its line and its position there.
struct UnitPlace {
    runtime::Line* line = nullptr;
    std::size_t position = 0;
};

// A handler that queues each command to its unit's line and hands back the verdict from
// the line's thread once the write has been judged and the next cycle read it back.
// The lines must stop before whatever receives the verdicts goes away.
CommandHandler line_command_handler(std::vector<UnitPlace> places);

// The command carried out on the unit, on the line's thread: the device's request, the
// write it queued as one exchange, its judgement, and one cycle to read the value back.
Verdict carry_out(runtime::UnitAccess& unit, const Command& command);

}  // namespace gateway_mqtt

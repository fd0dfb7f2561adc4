#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "runtime/line.h"

namespace gateway {

// A write asked for over HTTP, as the control request that carries it out.
struct WriteCommand {
    enum class ReadBack { power, setpoint, registers };
    int code = 0;
    std::vector<unsigned char> payload;
    ReadBack read_back = ReadBack::registers;
    int address = 0;  // for ReadBack::registers: the registers written
    int count = 0;
};

// The body of POST /api/units/NAME/KIND read into a command; nothing, with the reason
// in `error`, when the kind is unknown or the body is not what the kind takes:
//   power {"on": true|false}, setpoint {"degrees": number},
//   write {"address": 0..65535, "values": [0..65535, ...] (1 to 123 of them)}
std::optional<WriteCommand> parse_write(const std::string& kind, const std::string& body,
                                        std::string& error);

// How a write ended: the verdict, what the unit echoed or why it was refused, and what
// the next cycle (or, for raw registers, a read of them) showed.
struct WriteOutcome {
    std::string verdict;  // "confirmed", "mismatch", "no answer", "refused"
    std::string detail;
    Json::Value read_back;  // null when nothing could be read
};

// Carries the command out on the unit's line thread: the control request, its exchange,
// the device's judgement of the echo, then a polling cycle for the read-back.
WriteOutcome carry_out(runtime::UnitAccess& unit, const WriteCommand& command);

// The document by request 801; nothing when the device gives none.
std::optional<std::string> fetch_document(SPModbus& device);

}  // namespace gateway

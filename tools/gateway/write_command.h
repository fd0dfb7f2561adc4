#pragma once

#include <optional>
#include <string>

#include "runtime/control_session.h"

namespace gateway {

// The kinds of write, each POST /api/units/NAME/KIND.
inline constexpr const char* write_kinds[] = {"power", "setpoint", "write"};

// The body of POST /api/units/NAME/KIND read into the write that carries it out (see
// runtime/control_session.h); nothing, with the reason in `error`, when the kind is
// unknown or the body is not what the kind takes (read by read_strict_json):
//   power {"on": true|false}, setpoint {"degrees": number},
//   write {"address": 0..65535, "values": [0..65535, ...] (1 to 123 of them)}
std::optional<runtime::ControlWrite> parse_write(const std::string& kind, const std::string& body,
                                                 std::string& error);

}  // namespace gateway

#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "mqtt/messages.h"

namespace gateway_mqtt {

// What a message the gateway publishes is about: what the outbox may drop when full
// (states alone) and what the delivered and dropped counters count by.
enum class Kind : std::uint8_t { state, alarm, availability, result };
inline constexpr std::array<Kind, 4> kinds{Kind::state, Kind::alarm, Kind::availability, Kind::result};

constexpr const char* kind_name(Kind kind)
{
    switch (kind) {
    case Kind::state: return "state";
    case Kind::alarm: return "alarm";
    case Kind::availability: return "availability";
    case Kind::result: return "result";
    }
    return "?";
}

// One message as the gateway made it, at the time it stands for (a state: its cycle's).
struct Outgoing {
    Kind kind = Kind::state;
    std::chrono::system_clock::time_point time{};
    Message message;
};

}  // namespace gateway_mqtt

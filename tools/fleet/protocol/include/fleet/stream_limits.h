#pragma once
// What the fleet's streams and bucket keep, and for how long: the limits whichever side
// makes them gives them, and the centre, which owns them, holds them to.
//
//   PREFIX_fleet     limits retention (messages go by age or size, never by being read:
//                    the centre's durable consumer and any other reader each keep their
//                    own place), file storage, the oldest discarded first, max_age
//                    24 h, max_bytes 8 GiB, duplicate window 2 min, 64 KiB a message
//   PREFIX_commands  the same retention, max_age 24 h (a command older than its own
//                    expiry is refused by the site anyway), 64 MiB, duplicate window
//                    2 min
//   PREFIX_latest    one value a key (history 1), no age limit: a unit's latest state
//                    stays until the unit's key is deleted
//   each             replicas 3 on the three-node cluster (examples/nats-jetstream), 1
//                    on a single server
//
// The duplicate window bounds how long after its first attempt a message may be
// published again and still be stored once. A site resends within one connection only
// what was not acknowledged within its publish timeout (seconds); after a reconnection
// it first reads the last message the stream holds of it (Names::site_events) and takes
// everything numbered up to that one's Hr31vnt-Seq as delivered, so no resend comes
// later than the window. Whatever is stored twice anyway (a window set shorter) the
// centre counts as a duplicate, by its number, and does not apply again.

#include <chrono>
#include <cstdint>

#include "parsers.h"

namespace fleet {

struct StreamLimits {
    std::chrono::hours max_age{24};
    std::uint64_t max_bytes = 8ULL << 30;
    std::chrono::seconds duplicate_window{120};
    std::int32_t max_message_bytes = 64 * 1024;
    int replicas = 3;
};

// The commands stream's own: few and small.
inline constexpr std::chrono::hours commands_max_age{24};
inline constexpr std::uint64_t commands_max_bytes = 64ULL << 20;

// What each limit may be set to.
constexpr tools::Range max_age_hours_range{1, 24 * 365};
constexpr tools::Range max_gib_range{1, 1 << 20};
constexpr tools::Range duplicate_window_s_range{10, 24 * 3600};
constexpr tools::Range replicas_range{1, 5};

}  // namespace fleet

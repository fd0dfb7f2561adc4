#pragma once
// The fleet's streams and bucket on the servers (contract.h, stream_limits.h): made where
// missing by whichever side comes first, and held to the limits by the centre.

#include <nats/nats.h>

#include <functional>
#include <string>

#include "fleet/contract.h"
#include "fleet/stream_limits.h"

namespace fleet {

enum class StreamCare {
    make,  // made where missing, left as they are otherwise (a site's gateway)
    hold,  // the same, and the limits of one found otherwise set again (the centre)
};

// Makes PREFIX_fleet, PREFIX_commands and PREFIX_latest where missing, saying so in one
// line each; with StreamCare::hold a stream found with other limits or replicas is
// updated to `limits`, the change said. Throws NatsError when the servers refuse
// (JetStream off, too few servers for the replicas, ...).
void provide_streams(jsCtx* js, const Names& names, const StreamLimits& limits, StreamCare care,
                     const std::function<void(const std::string&)>& log);

// The latest bucket, made where missing (provide_streams makes it). The caller destroys
// it (kvStore_Destroy). Throws NatsError.
kvStore* latest_bucket(jsCtx* js, const Names& names);

}  // namespace fleet

#pragma once
// A libnats message as the contract reads and writes it: its headers looked up, and a
// message made of a subject, headers and a payload.

#include <nats/nats.h>

#include <string>
#include <string_view>
#include <vector>

#include "fleet/nats_connection.h"
#include "fleet/site_message.h"

namespace fleet {

// The headers of `msg`, which outlives the lookup.
HeaderLookup headers_of(natsMsg* msg);

// The message; throws NatsError when libnats cannot make it.
NatsMessage make_message(const std::string& subject, const std::vector<Header>& headers, std::string_view payload);

// Its payload as text.
std::string_view payload_of(natsMsg* msg);

}  // namespace fleet

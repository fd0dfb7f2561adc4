#pragma once
// The units' latest states as the bucket keeps them: what the centre shows of a unit's
// document, asked for when a client asks, never held in the centre's memory.

#include <nats/nats.h>

#include <mutex>
#include <optional>
#include <string>

#include "fleet/contract.h"
#include "fleet/nats_connection.h"

namespace fleet {

class LatestStates {
public:
    // `nats` outlives it.
    LatestStates(NatsConnection& nats, const Names& names) : nats_(nats), names_(names) {}
    ~LatestStates();
    LatestStates(const LatestStates&) = delete;
    LatestStates& operator=(const LatestStates&) = delete;

    // The unit's latest state payload; nothing when the bucket has none. Throws NatsError
    // when the bucket cannot be read. From any thread.
    std::optional<std::string> document(const std::string& site, const std::string& unit);

private:
    NatsConnection& nats_;
    const Names names_;
    std::mutex mutex_;  // guards kv_
    kvStore* kv_ = nullptr;
};

}  // namespace fleet

#include "latest_states.h"

#include "fleet/fleet_streams.h"

namespace fleet {

LatestStates::~LatestStates() { kvStore_Destroy(kv_); }

std::optional<std::string> LatestStates::document(const std::string& site, const std::string& unit)
{
    kvStore* kv = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (kv_ == nullptr) kv_ = latest_bucket(nats_.js(), names_);
        kv = kv_;
    }
    kvEntry* entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, kv, latest_key(site, unit).c_str());
    if (status == NATS_NOT_FOUND) return std::nullopt;
    if (status != NATS_OK) throw NatsError(nats_failure("cannot read " + names_.latest_bucket(), status));
    std::optional<std::string> value;
    if (kvEntry_Operation(entry) == kvOp_Put)
        value = std::string(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return value;
}

}  // namespace fleet

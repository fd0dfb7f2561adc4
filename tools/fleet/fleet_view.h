#pragma once
// The fleet as the centre knows it, in memory: every site and unit it was told of or has
// heard from, each unit's latest state time, availability and standing alarms, each
// site's latest message and the check of its numbering. Bounded by the number of units.
// Filled by the consumer's thread, read by any (the API, /metrics) under its lock.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "alarms.h"
#include "fleet/site_message.h"
#include "numbering.h"

namespace fleet {

using Time = std::chrono::system_clock::time_point;

enum class Availability : std::uint8_t { unknown, online, offline };

struct UnitView {
    bool configured = false;
    bool seen = false;               // a message of it, or its state in the bucket
    std::optional<Time> state_time;  // its latest state's (the cycle's)
    Availability availability = Availability::unknown;
    Time availability_time{};
    AlarmSet alarms;  // standing
    // The time of the state the alarms were read from (the bucket's, at the start): alarm
    // news older than it is past.
    Time alarms_base{};
};

// How a unit is, in the order the page lists the troubled first.
enum class UnitState : std::uint8_t { offline, stale, never_seen, online };
inline constexpr std::array<UnitState, 4> unit_states{UnitState::offline, UnitState::stale, UnitState::never_seen,
                                                      UnitState::online};
const char* unit_state_name(UnitState state);

struct SiteView {
    bool configured = false;
    std::map<std::string, UnitView> units;
    std::optional<Time> last_message;  // when the stream stored its latest
    Numbering numbering;
    std::array<std::uint64_t, gateway_mqtt::kinds.size()> received{};  // by kind
};

// A site the centre is to expect, with its units, whether heard from or not.
struct ExpectedSite {
    std::string name;
    std::vector<std::string> units;
};

struct FleetSettings {
    std::vector<ExpectedSite> expected;
    std::size_t max_units = 65536;
    // A unit whose latest state is older is stale; a site with no message for longer is quiet.
    std::chrono::seconds stale_after{120};
    std::chrono::seconds quiet_after{60};
};

class Fleet {
public:
    using Log = std::function<void(const std::string&)>;
    using Sites = std::map<std::string, SiteView>;

    Fleet(FleetSettings settings, Log log);

    // What a message came to.
    enum class Applied {
        applied,
        duplicate,  // its number was taken already: not applied again
        no_room,    // a new unit beyond max_units
    };
    // A message of the stream, stored there at `stored`, its subject, headers and payload
    // checked (site_message.h).
    Applied apply(const Address& address, const SiteHeaders& headers, std::string_view payload, Time stored);
    // The alarm of a name no alarm has, or a payload at fault: its number is taken, the
    // message not applied.
    Applied take_number_only(const Address& address, const SiteHeaders& headers, Time stored);

    // At the start, before the stream's messages: a unit's latest state from the bucket, and
    // a unit's latest availability from the stream. Neither takes a number.
    void recover_state(const std::string& site, const std::string& unit, const Json::Value& document, Time state_time,
                       Time stored);
    void recover_availability(const Address& address, const SiteHeaders& headers, std::string_view payload,
                              Time stored);

    UnitState state_of(const UnitView& unit, Time now) const;
    bool quiet(const SiteView& site, Time now) const;
    const FleetSettings& settings() const { return settings_; }

    // `read(sites)` under the lock, shared with other readers.
    template <typename Read>
    auto read(Read&& read) const
    {
        const std::shared_lock<std::shared_mutex> lock(mutex_);
        return read(static_cast<const Sites&>(sites_));
    }
    std::size_t unit_count() const;

private:
    // The unit, made when new and there is room; nullptr when there is none. With the lock held.
    UnitView* unit(const std::string& site, const std::string& unit);
    // The number taken, and what came of it said; false for a duplicate. With the lock held.
    bool number(SiteView& site, const std::string& name, const SiteHeaders& headers, Time stored, Kind kind);

    const FleetSettings settings_;
    const Log log_;
    mutable std::shared_mutex mutex_;  // guards everything below
    Sites sites_;
    std::size_t units_ = 0;
    bool full_said_ = false;
};

}  // namespace fleet

#pragma once
// How a line schedules its units: how often it polls them, when a unit that stops
// answering is offline and asked again, and when its values are stale.

#include <algorithm>
#include <chrono>

namespace runtime {

// From the start of one round of a line's units to the start of the next.
constexpr std::chrono::milliseconds default_poll_interval{1000};

// How a line treats a unit that stops answering: after `offline_after` failed cycles in
// a row the unit is offline, and it is asked again only after a wait that starts at the
// line's poll interval (at least least_first_offline_retry), doubles after each failed
// attempt and grows no longer than `offline_retry`; an offline_retry of 0 asks an
// offline unit every round. A completed cycle brings it back online.
constexpr int default_offline_after{3};
constexpr std::chrono::seconds default_offline_retry{60};
constexpr std::chrono::seconds least_first_offline_retry{1};
struct BackOff {
    int offline_after = default_offline_after;
    std::chrono::seconds offline_retry = default_offline_retry;
};

// A unit's values are stale, no longer shown as live, once its latest record is older
// than its stale-after time: unless configured, this many of its line's poll intervals,
// and never less than least_default_stale_after (a line polled back to back, or fast,
// would otherwise go stale at the first slow cycle).
constexpr int stale_after_intervals = 3;
constexpr std::chrono::seconds least_default_stale_after{10};
constexpr std::chrono::milliseconds default_stale_after(std::chrono::milliseconds poll_interval)
{
    return std::max<std::chrono::milliseconds>(poll_interval * stale_after_intervals,
                                               least_default_stale_after);
}

}  // namespace runtime

#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace gateway {

// One point of a unit's trend: its record's time and three of its values.
struct TrendPoint {
    long long time = 0;  // seconds since the Unix epoch, as the wall clock gave them
    std::optional<double> return_air;
    std::optional<double> supply_air;
    std::optional<double> humidity;
};

// A unit's trend over the last `seconds`: a point a second at most, the latest of its
// second, ordered and trimmed by the monotonic clock. A step of the wall clock thus never
// reorders it nor keeps a point past the span: a point's wall time is only its label.
// Room for the whole span is made at once, so its memory stays what it was at the start.
class Trend {
public:
    using Clock = std::chrono::steady_clock;

    explicit Trend(long long seconds);

    // Adds `point`, taken at `at` (never before the time of the point added last).
    void add(const TrendPoint& point, Clock::time_point at);
    // Oldest first.
    std::vector<TrendPoint> points() const;
    std::size_t size() const { return count_; }

private:
    // A point as kept: a value that is not known is NaN, which no document holds.
    struct Slot {
        long long second = 0;  // of the monotonic clock
        long long time = 0;
        double values[3] = {};
    };
    Slot& slot(std::size_t i) { return slots_[(first_ + i) % slots_.size()]; }
    const Slot& slot(std::size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

    long long seconds_;
    std::vector<Slot> slots_;  // a ring of seconds_ + 1: a point at each end of the span
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace gateway

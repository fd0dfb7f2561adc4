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

// A unit's trend over the last `seconds`: ordered and trimmed by the monotonic clock, so a
// step of the wall clock never reorders it nor keeps a point past the span. A point's wall
// time is its label: the latest point of a labelled second takes the place of the one
// before, so while the clock runs evenly there is a point a second at most. Room for the
// whole span is made at once, and the trend never holds more: its memory stays what it
// was at the start, whatever the clock does.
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
    void drop_oldest();
    const Slot& slot(std::size_t i) const { return slots_[(first_ + i) % slots_.size()]; }

    long long seconds_;
    // A ring of seconds_ + 2: the seconds of the span, one at each end, and one as the
    // labelled seconds fall across them. When full, the oldest point makes room.
    std::vector<Slot> slots_;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace gateway

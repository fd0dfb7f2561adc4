#include "trend.h"

#include <cmath>
#include <limits>

namespace gateway {
namespace {

double kept(const std::optional<double>& value)
{
    return value.value_or(std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> shown(double value)
{
    if (std::isnan(value)) return std::nullopt;
    return value;
}

}  // namespace

Trend::Trend(long long seconds) : seconds_(seconds), slots_(static_cast<std::size_t>(seconds) + 2) {}

void Trend::add(const TrendPoint& point, Clock::time_point at)
{
    const long long second =
        std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const Slot fresh{second,
                     point.time,
                     {kept(point.return_air), kept(point.supply_air), kept(point.humidity)}};
    // The latest point of a labelled second takes the place of the one before it, so no
    // two points in a row bear the same label.
    if (count_ > 0 && slot(count_ - 1).time == point.time) {
        slot(count_ - 1) = fresh;
    } else {
        if (count_ == slots_.size()) drop_oldest();
        ++count_;
        slot(count_ - 1) = fresh;
    }
    while (slot(0).second < second - seconds_) drop_oldest();
}

void Trend::drop_oldest()
{
    first_ = (first_ + 1) % slots_.size();
    --count_;
}

std::vector<TrendPoint> Trend::points() const
{
    std::vector<TrendPoint> points;
    points.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        const Slot& s = slot(i);
        points.push_back({s.time, shown(s.values[0]), shown(s.values[1]), shown(s.values[2])});
    }
    return points;
}

}  // namespace gateway

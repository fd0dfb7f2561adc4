#include <gtest/gtest.h>

#include "gateway.h"
#include "trend.h"

namespace {

using namespace std::chrono_literals;
using gateway::Trend;
using gateway::TrendPoint;

constexpr long long day = 24 * 3600;
constexpr long long wall_start = 1'700'000'000;

// The wall clock of a run of two hours that is stepped back two days at minute 30 and
// forward three days at minute 90, at `elapsed` into the run.
long long stepped_wall_clock(std::chrono::milliseconds elapsed)
{
    long long wall = wall_start + elapsed.count() / 1000;
    if (elapsed >= 30min) wall -= 2 * day;
    if (elapsed >= 90min) wall += 3 * day;
    return wall;
}

// The trend goes by the monotonic clock: through a wall clock stepped back and forward
// by days, it keeps the last hour, a point a second (the latest of each), in the order
// they came, each labelled with its wall time; it never grows past the hour.
TEST(Trend, AClockStepNeitherGrowsNorReordersIt)
{
    Trend trend(gateway::Gateway::trend_seconds);
    const Trend::Clock::time_point start{1000h};
    const auto every = 250ms;
    const auto run = 2h;
    std::size_t largest = 0;
    for (auto elapsed = 0ms; elapsed < run; elapsed += every) {
        TrendPoint point;
        point.time = stepped_wall_clock(elapsed);
        point.return_air = static_cast<double>(elapsed.count());
        if (elapsed.count() % 1000 != 0) point.humidity = 50.5;
        trend.add(point, start + elapsed);
        largest = std::max(largest, trend.size());
    }
    EXPECT_EQ(largest, 3601u);

    const std::vector<TrendPoint> points = trend.points();
    ASSERT_EQ(points.size(), 3601u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        // The last point of each second: 750 ms into it.
        const auto taken = run - 1h - 1s + std::chrono::seconds(i) + 750ms;
        SCOPED_TRACE(i);
        EXPECT_EQ(points[i].return_air, static_cast<double>(taken.count()));
        EXPECT_EQ(points[i].time, stepped_wall_clock(taken));
        EXPECT_EQ(points[i].humidity, 50.5);
        EXPECT_EQ(points[i].supply_air, std::nullopt);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include "gateway.h"
#include "trend.h"

namespace {

using namespace std::chrono_literals;
using gateway::Trend;
using gateway::TrendPoint;

constexpr long long day = 24 * 3600;
constexpr long long wall_start = 1'700'000'000;
constexpr auto run = 3h;
constexpr auto every = 250ms;

// The wall clock of a run of three hours, half a second off the monotonic clock's
// seconds, that is stepped back two days at minute 40, forward three days at minute 130
// and back two days at minute 160, at `elapsed` into the run.
long long stepped_wall_clock(std::chrono::milliseconds elapsed)
{
    long long wall = wall_start + (elapsed + 500ms).count() / 1000;
    if (elapsed >= 40min) wall -= 2 * day;
    if (elapsed >= 130min) wall += 3 * day;
    if (elapsed >= 160min) wall -= 2 * day;
    return wall;
}

// The trend goes by the monotonic clock: through a wall clock stepped forward and back by
// days, it holds the last hour whole, no point older, in the order the points came (the
// step back shows only in their labels) and never more than the hour's room; each point
// is the latest of its labelled second, and no two in a row share a label.
TEST(Trend, AClockStepNeitherGrowsNorReordersIt)
{
    Trend trend(gateway::Gateway::trend_seconds);
    const Trend::Clock::time_point start{1000h};
    std::size_t largest = 0;
    for (auto elapsed = 0ms; elapsed < run; elapsed += every) {
        TrendPoint point;
        point.time = stepped_wall_clock(elapsed);
        point.return_air = static_cast<double>(elapsed.count());
        if (elapsed.count() % 1000 != 0) point.humidity = 50.5;
        trend.add(point, start + elapsed);
        largest = std::max(largest, trend.size());
    }
    EXPECT_LE(largest, 3602u);

    const std::vector<TrendPoint> points = trend.points();
    ASSERT_GE(points.size(), 3600u);
    EXPECT_EQ(points.back().return_air, static_cast<double>((run - every).count()));
    EXPECT_GE(*points.front().return_air, static_cast<double>((run - 1h - 1s).count()));
    // One second from a point to the next, but where the clock was stepped.
    std::vector<long long> steps;
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE(i);
        const auto taken = std::chrono::milliseconds(static_cast<long long>(*points[i].return_air));
        EXPECT_EQ(points[i].time, stepped_wall_clock(taken));
        if (i + 1 < points.size()) {  // the latest of its second
            EXPECT_NE(points[i].time, stepped_wall_clock(taken + every));
        }
        EXPECT_EQ(points[i].humidity, taken.count() % 1000 != 0 ? std::optional<double>(50.5) : std::nullopt);
        EXPECT_EQ(points[i].supply_air, std::nullopt);
        if (i == 0) continue;
        EXPECT_LT(*points[i - 1].return_air, *points[i].return_air);
        if (points[i].time != points[i - 1].time + 1) steps.push_back(points[i].time - points[i - 1].time);
    }
    EXPECT_EQ(steps, (std::vector<long long>{3 * day, -2 * day}));
}

}  // namespace

// What the gateway does with each cycle of a unit allocates nothing while the unit's
// document stays the same: the record appended to the history, the point added to the
// trend, the cycle counted in the metrics. This binary counts what is allocated
// (counted_allocations.h).
#include <gtest/gtest.h>

#include "counted_allocations.h"
#include "fixtures/files.h"
#include "history_store.h"
#include "metrics.h"
#include "trend.h"

namespace {

using namespace std::chrono_literals;

// A day's records go to the file open without its name being made anew, a point a
// second to a trend made for the whole hour, and a cycle to counters made at the start:
// none of them allocates, through a second day of records and more than an hour of points.
TEST(GatewayAllocation, HistoryTrendAndMetricsAllocateNothingPerCycle)
{
    fixtures::TempDir dir;
    gateway::HistoryStore history(dir.path(), "room-a", 0, 105, nullptr);
    history.open();
    gateway::Trend trend(3600);
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}});
    runtime::UnitSnapshot snapshot;
    snapshot.cycles = 1;
    snapshot.completed = 1;
    snapshot.last_completed = true;
    snapshot.failures["timeout"] = 1;
    const unsigned char record[105] = {};
    const auto day = std::chrono::system_clock::now();
    const gateway::Trend::Clock::time_point start{100h};
    gateway::TrendPoint point;
    point.return_air = 24.5;
    ASSERT_TRUE(history.append(record, sizeof record, day));
    metrics.on_cycle(0, snapshot);

    long allocations = 0;
    int written = 0;
    {
        const testing_support::CountedAllocations counted;
        for (int second = 0; second < 4000; ++second) {
            written += history.append(record, sizeof record, day);
            point.time = second;
            trend.add(point, start + std::chrono::seconds(second));
            ++snapshot.cycles;
            ++snapshot.completed;
            metrics.on_cycle(0, snapshot);
        }
        allocations = counted.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(written, 4000);
    EXPECT_EQ(trend.size(), 3601u);
}

}  // namespace

// The UNITS: scope of the simulator's unit options (the address lists themselves:
// tests/common/parsers_test.cpp).
#include <gtest/gtest.h>

#include "cli.h"
#include "unit_scope.h"

// A value is for every unit unless it begins with served addresses and a colon.
TEST(UnitScope, PrefixLimitsAnOptionToItsUnits)
{
    const std::vector<int> served{1, 2, 5};
    const struct {
        const char* value;
        std::vector<int> units;
        const char* rest;
    } cases[] = {
        {"烟雾告警", {1, 2, 5}, "烟雾告警"},
        {"2:烟雾告警", {2}, "烟雾告警"},
        {"1,5:1=250", {1, 5}, "1=250"},
        {"1-2:0=300", {1, 2}, "0=300"},
        {"300", {1, 2, 5}, "300"},
        {"writes", {1, 2, 5}, "writes"},
        {":x", {1, 2, 5}, ":x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto [units, rest] = sim::split_scope(c.value, served, "--alarm");
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(rest, c.rest);
    }
    try {
        sim::split_scope("3:0", served, "--no-reply");
        ADD_FAILURE() << "accepted an address not served";
    } catch (const tools::UsageError& e) {
        EXPECT_STREQ(e.what(), "--no-reply: address 3 is not served (--slaves)");
    }
    const std::string two = "2";
    EXPECT_EQ(sim::flag_scope(&two, served, "--static"), std::vector<int>{2});
    EXPECT_EQ(sim::flag_scope(nullptr, served, "--static"), served);
}

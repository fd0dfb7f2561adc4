// Address lists (--slaves, and the tools' --slave and --slaves) and the UNITS: scope of
// the simulator's unit options.
#include <gtest/gtest.h>

#include "address_list.h"
#include "cli.h"
#include "unit_scope.h"

// Lists and ranges give their addresses in the order written; anything else is refused
// with the reason.
TEST(AddressList, ListsAndRanges)
{
    const struct {
        const char* text;
        std::vector<int> addresses;  // empty: refused
        const char* error;
    } cases[] = {
        {"1", {1}, ""},
        {"1,2,5", {1, 2, 5}, ""},
        {"5,1", {5, 1}, ""},
        {"1-4,9", {1, 2, 3, 4, 9}, ""},
        {"247", {247}, ""},
        {"3-3", {3}, ""},
        {"0", {}, "address 0 is not from 1 to 247"},
        {"248", {}, "address 248 is not from 1 to 247"},
        {"4-2", {}, "the range 4-2 runs backwards"},
        {"1,1-3", {}, "address 1 is given twice"},
        {"", {}, "\"\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"1,", {}, "\"1,\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"1-", {}, "\"1-\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"1-2-3", {}, "\"1-2-3\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"x", {}, "\"x\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"+1", {}, "\"+1\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"0001", {}, "\"0001\" is not a list of addresses such as 1,2,5 or 1-4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.addresses.empty()) {
            try {
                tools::parse_address_list(c.text);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            EXPECT_EQ(tools::parse_address_list(c.text), c.addresses);
        }
    }
}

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

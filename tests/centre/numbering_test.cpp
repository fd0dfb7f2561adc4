// The check of a site's numbering: each number once, a gap found at once with its range,
// a late one filling its place, a duplicate counted and not taken, a new numbering begun
// at 1, and what the site says it dropped set against what is missing.
#include <gtest/gtest.h>

#include "numbering.h"

namespace {

using fleet::Numbering;
using What = Numbering::What;
using Time = Numbering::Time;

Time at(int second) { return Time(std::chrono::seconds(second)); }

std::vector<std::string> open_of(const Numbering& n)
{
    std::vector<std::string> open;
    for (const fleet::NumberRange& r : n.open()) open.push_back(fleet::range_text(r));
    return open;
}

// A run of messages, each with what it comes to and the figures after it.
TEST(Numbering, EachMessageComesToWhatItsNumberSays)
{
    struct Step {
        std::uint64_t seq;
        std::uint64_t dropped;  // as the message says
        What what;
        std::string range;  // a gap's or a late one's
        std::uint64_t dropped_since;
        std::uint64_t received;
        std::uint64_t missing;
        std::uint64_t unaccounted;
        std::vector<std::string> open;
    };
    const Step steps[] = {
        {5, 2, What::first, "", 0, 1, 0, 0, {}},              // the first here: nothing before it is missing
        {6, 2, What::next, "", 0, 2, 0, 0, {}},
        {10, 2, What::gap, "7-9", 0, 3, 3, 3, {"7-9"}},       // lost on the way
        {14, 5, What::gap, "11-13", 3, 4, 6, 3, {"7-9", "11-13"}},  // dropped by the site
        {8, 2, What::late, "8", 0, 5, 5, 2, {"7", "9", "11-13"}},
        {8, 2, What::duplicate, "", 0, 5, 5, 2, {"7", "9", "11-13"}},
        {6, 2, What::duplicate, "", 0, 5, 5, 2, {"7", "9", "11-13"}},
        {7, 2, What::late, "7", 0, 6, 4, 1, {"9", "11-13"}},
        {15, 5, What::next, "", 0, 7, 4, 1, {"9", "11-13"}},
    };
    Numbering n;
    int second = 0;
    for (const Step& s : steps) {
        const Numbering::Taken taken = n.take(s.seq, s.dropped, at(++second));
        EXPECT_EQ(taken.what, s.what) << "number " << s.seq;
        if (!s.range.empty()) {
            EXPECT_EQ(fleet::range_text(taken.range), s.range) << "number " << s.seq;
        }
        EXPECT_EQ(taken.dropped_since, s.dropped_since) << "number " << s.seq;
        EXPECT_EQ(n.received(), s.received) << "number " << s.seq;
        EXPECT_EQ(n.missing_now(), s.missing) << "number " << s.seq;
        EXPECT_EQ(n.unaccounted(), s.unaccounted) << "number " << s.seq;
        EXPECT_EQ(open_of(n), s.open) << "number " << s.seq;
    }
    EXPECT_EQ(n.highest(), 15u);
    EXPECT_EQ(n.duplicates(), 2u);
    EXPECT_EQ(n.missing_found(), 6u);
    EXPECT_EQ(n.late(), 2u);
    EXPECT_EQ(n.dropped(), 5u);
}

// A 1 newer than everything begins a new numbering (a site whose state folder was
// lost): the counts go on, nothing of the earlier one is waited for; a 1 of an older time
// is a resend, a duplicate.
TEST(Numbering, OneAgainBeginsANewNumberingOnlyWhenNewer)
{
    Numbering n;
    n.take(1, 0, at(1));
    n.take(2, 0, at(2));
    n.take(5, 0, at(3));
    EXPECT_EQ(n.take(1, 0, at(1)).what, What::duplicate);
    EXPECT_EQ(n.take(1, 0, at(10)).what, What::renumbered);
    EXPECT_EQ(n.highest(), 1u);
    EXPECT_TRUE(n.open().empty());
    EXPECT_EQ(n.received(), 4u);
    EXPECT_EQ(n.missing_now(), 2u);  // 3 and 4 never came
    EXPECT_EQ(n.take(2, 0, at(11)).what, What::next);
}

// The ranges waited for are bounded: the oldest are given up, still counted missing.
TEST(Numbering, OpenRangesAreBounded)
{
    Numbering n;
    n.take(1, 0, at(1));
    for (std::uint64_t i = 0; i < Numbering::open_ranges_kept + 10; ++i) n.take(3 + 2 * i, 0, at(2));
    EXPECT_EQ(n.open().size(), Numbering::open_ranges_kept);
    EXPECT_EQ(n.missing_now(), Numbering::open_ranges_kept + 10);
    EXPECT_EQ(n.take(2, 0, at(3)).what, What::duplicate);  // given up: no longer waited for
    EXPECT_EQ(fleet::range_text(n.open().front()), "22");
}

}  // namespace

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "http/target.h"

namespace {

// A request target is read into its path, each segment decoded on its own (an escaped
// '/' stays inside its segment, '+' is a plus), and its query, '+' a space there and the
// last of a name given twice winning; the absolute form ("http://host/path") is read as
// its path. A target that is no path, holds a fragment, a malformed %-escape or a control
// byte, escaped or raw, is refused with the reason.
TEST(RequestTargets, AreDecodedOrRefusedWithTheReason)
{
    struct Case {
        std::string target;
        std::string why;  // empty: taken
        std::string path;
        std::vector<std::string> segments;
        std::map<std::string, std::string> params;
    };
    const std::string not_a_path = "the request target must be a path";
    const std::string bad_path = "the path holds a control character or a malformed %-escape";
    const std::string bad_query = "the query holds a control character or a malformed %-escape";
    const Case cases[] = {
        {"/", "", "/", {""}, {}},
        {"/api/units/hall%20north/trend", "", "/api/units/hall north/trend", {"api", "units", "hall north", "trend"}, {}},
        {"/api/units/a%2Fb", "", "/api/units/a/b", {"api", "units", "a/b"}, {}},
        {"/a+b/", "", "/a+b/", {"a+b", ""}, {}},
        {"http://gateway:8080/api/units?x=1", "", "/api/units", {"api", "units"}, {{"x", "1"}}},
        {"HTTPS://gateway", "", "/", {""}, {}},
        {"/h?from=2025-01-31T08%3A30%3A00Z&format=csv", "", "/h", {"h"},
         {{"from", "2025-01-31T08:30:00Z"}, {"format", "csv"}}},
        {"/h?q=a+b%2B&q=last", "", "/h", {"h"}, {{"q", "last"}}},
        {"/h?q=a+b%2B", "", "/h", {"h"}, {{"q", "a b+"}}},
        {"/h?&&flag&", "", "/h", {"h"}, {{"flag", ""}}},
        {"", not_a_path, "", {}, {}},
        {"*", not_a_path, "", {}, {}},
        {"api/units", not_a_path, "", {}, {}},
        {"/page#top", "the request target may not hold a fragment", "", {}, {}},
        {"/a%2", bad_path, "", {}, {}},
        {"/a%zz", bad_path, "", {}, {}},
        {"/a%00b", bad_path, "", {}, {}},
        {"/a%7F", bad_path, "", {}, {}},
        {"/a%0Ab", bad_path, "", {}, {}},
        {std::string("/a\x01", 3), bad_path, "", {}, {}},
        {"/h?x=%0D%0ASet-Cookie:1", bad_query, "", {}, {}},
        {"/h?x%G1=1", bad_query, "", {}, {}},
        {"/h?x=%", bad_query, "", {}, {}},
    };
    for (const Case& c : cases) {
        std::string why;
        const auto read = gateway::read_target(c.target, why);
        ASSERT_EQ(read.has_value(), c.why.empty()) << c.target << ": " << why;
        if (!read) {
            EXPECT_EQ(why, c.why) << c.target;
            continue;
        }
        EXPECT_EQ(read->path, c.path) << c.target;
        EXPECT_EQ(read->segments, c.segments) << c.target;
        EXPECT_EQ(read->params, c.params) << c.target;
    }
}

}  // namespace

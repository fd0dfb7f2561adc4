// What the protocol's tables promise the programs beyond what the build checks: names
// that each reader uses as they are.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "status/document_members.h"

namespace doc = hr31vnt::document;

// Every member's ASCII name is one MQTT topic level and a Home Assistant object id as it
// is: lower-case letters, digits and underscores, beginning with a letter.
TEST(ProtocolTables, AsciiNamesAreTopicLevelsAndIds)
{
    const std::regex id("[a-z][a-z0-9_]*");
    for (const doc::Member* m : doc::members) EXPECT_TRUE(std::regex_match(m->name, id)) << m->name;
}

// A number's metric is named "hr31vnt_" + stem + "_" + unit: stem and unit are words
// joined by single underscores, so the name keeps Prometheus's rule with no empty word,
// and the stem ends neither in its unit (which would come twice) nor in a suffix that
// Prometheus keeps for counters and histograms.
TEST(ProtocolTables, MetricStemsAndUnitsMakePrometheusNames)
{
    const std::regex words("[a-z][a-z0-9]*(_[a-z0-9]+)*");
    const std::regex reserved(".*_(total|count|sum|bucket|created|info)");
    for (const doc::Member* m : doc::members) {
        if (!doc::is_number(m->kind)) continue;
        SCOPED_TRACE(m->name);
        const std::string unit = doc::unit_of(m->quantity).metric_unit;
        EXPECT_TRUE(std::regex_match(m->metric, words)) << m->metric;
        EXPECT_FALSE(std::regex_match(m->metric, reserved)) << m->metric;
        EXPECT_TRUE(std::regex_match(unit, words)) << unit;
        EXPECT_FALSE(std::regex_match(m->metric, std::regex(".*_" + unit))) << m->metric;
    }
}

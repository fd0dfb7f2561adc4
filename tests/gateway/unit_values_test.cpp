// The values the gateway shows of a record (in /metrics, the unit list and the trend)
// against the document the plug-in makes of the same record, the text request 801 gives:
// the gateway decodes the record and never reads the document back, so any decoder of
// its own that differs from the document's shows here. The plug-in's code is linked in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/writer.h>

#include "device/hr31vnt.h"
#include "json_io.h"
#include "json_text.h"
#include "metrics.h"
#include "runtime/control_session.h"
#include "unit_values.h"

namespace {

namespace doc = hr31vnt::document;

// The document of `record`, as a line reads it after the cycle that published it.
std::string document_of(const HR31VNT_Data_t& record)
{
    HR31VNT device;
    device.record = record;
    ++device.completed_cycles;  // a new cycle: the request makes the document anew
    return runtime::read_document(device).value_or("");
}

// Records whose every byte is made by a rule: the words all zero, every bit set (each code
// word 65535, the largest tenths), every word 1 (the codes' second texts), every word 2
// (the first code without a text), alternating bits, tenths that single precision does
// not hold (24.3), and a different byte everywhere. The time is of the same bytes.
const struct {
    const char* name;
    std::function<unsigned char(std::size_t byte)> byte;
} records[] = {
    {"zero", [](std::size_t) { return 0x00; }},
    {"every_bit_set", [](std::size_t) { return 0xFF; }},
    {"every_word_1", [](std::size_t b) { return b % 2 == 0 ? 0x01 : 0x00; }},
    {"every_word_2", [](std::size_t b) { return b % 2 == 0 ? 0x02 : 0x00; }},
    {"alternating_bits", [](std::size_t) { return 0xAA; }},
    {"tenths_243", [](std::size_t b) { return b % 2 == 0 ? 0xF3 : 0x00; }},
    {"distinct_bytes", [](std::size_t b) { return static_cast<unsigned char>(b * 37 + 11); }},
};

HR31VNT_Data_t record_made_by(const std::function<unsigned char(std::size_t)>& byte)
{
    unsigned char bytes[sizeof(HR31VNT_Data_t)];
    for (std::size_t b = 0; b < sizeof bytes; ++b) bytes[b] = byte(b);
    HR31VNT_Data_t record;
    std::memcpy(&record, bytes, sizeof record);
    return record;
}

// The value of a sample in an exposition text, "Nan" read as NaN; nothing without one.
std::optional<double> sample_value(const std::string& text, const std::string& series)
{
    const std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + 1 + series.size() + 1, nullptr);
}

bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

// The unit list shows every top-level number and text of the document but "AlertArray",
// byte for byte as the document's own values make them (the update time included), the
// numbers the document's very doubles, which the trend shows too; and the alarms whose
// text in the document is raised, in the tables' order.
TEST(GatewayUnitValues, TheListShowsTheDocumentsValues)
{
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const HR31VNT_Data_t record = record_made_by(r.byte);
        const std::string text = document_of(record);
        const Json::Value document = testing_support::parse_json(text);
        ASSERT_TRUE(document.isObject()) << text;

        Json::Value expected(Json::objectValue);
        for (const std::string& key : document.getMemberNames())
            if (key != doc::alert_array_key && (document[key].isNumeric() || document[key].isString()))
                expected[key] = document[key];
        const Json::Value listed = gateway::listed_values(record, text);
        EXPECT_EQ(gateway::json_text(listed), gateway::json_text(expected));
        for (const doc::Member* m : doc::members)
            if (doc::is_number(m->kind)) {
                EXPECT_EQ(listed[m->key].asDouble(), document[m->key].asDouble()) << m->name;
            }

        Json::Value raised(Json::arrayValue);
        for (const doc::Member* m : doc::members)
            if (m->kind == doc::ValueKind::alarm_flag && document[m->key].asString() == m->texts[1])
                raised.append(m->key);
        EXPECT_EQ(gateway::json_text(gateway::standing_alarms(record)), gateway::json_text(raised));
    }
}

// Each number's metric is the document's number in tenths as it shows them (24.3, not
// 24.2999992) or whole; each state 1 for its second text, 0 for its first, NaN for any
// other; each alarm 1 while the document shows it raised, else 0.
TEST(GatewayUnitValues, TheMetricsShowTheDocumentsValues)
{
    for (const auto& r : records) {
        SCOPED_TRACE(r.name);
        const HR31VNT_Data_t record = record_made_by(r.byte);
        const Json::Value document = testing_support::parse_json(document_of(record));
        gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}});
        const std::string text = metrics.text({gateway::Metrics::UnitNow{0.5, true, record}});
        for (const doc::Member* m : doc::members) {
            SCOPED_TRACE(m->name);
            const Json::Value& shown = document[m->key];
            std::string series;
            double expected = 0;
            if (doc::is_number(m->kind)) {
                series = std::string("hr31vnt_") + m->metric + "_" + doc::unit_of(m->quantity).metric_unit +
                         "{key=\"" + m->key + "\",unit=\"room-a\"}";
                expected = shown.asDouble();
                if (m->kind == doc::ValueKind::scaled_number) expected = std::round(expected * 10) / 10;
            } else if (m->kind == doc::ValueKind::alarm_flag) {
                series = std::string("hr31vnt_alarm{alarm=\"") + m->key + "\",unit=\"room-a\"}";
                expected = shown.asString() == m->texts[1] ? 1 : 0;
            } else {
                series = std::string("hr31vnt_state{key=\"") + m->key + "\",unit=\"room-a\"}";
                expected = shown.asString() == m->texts[1]   ? 1
                           : shown.asString() == m->texts[0] ? 0
                                                             : std::nan("");
            }
            const std::optional<double> value = sample_value(text, series);
            ASSERT_TRUE(value) << series << " not in\n" << text;
            EXPECT_TRUE(same_number(*value, expected)) << series << " " << *value << " instead of " << expected;
        }
    }
}

// The update time is taken from the document's text as a writer spells its key, escaped
// beyond ASCII (as the plug-in's compact writer does) or in UTF-8, with or without white
// space around the colon; a text without it, or whose value is no plain text, gives none.
TEST(GatewayUnitValues, UpdateTimeFromTheDocumentsText)
{
    const std::string escaped = Json::valueToQuotedString(doc::update_time_key);
    const std::string utf8 = std::string("\"") + doc::update_time_key + "\"";
    const struct {
        std::string text;
        std::optional<std::string> time;
    } cases[] = {
        {"{\"a\":1," + escaped + ":\"2026-2-3 4:5:6\"}", "2026-2-3 4:5:6"},
        {"{\n   " + utf8 + " : \"2026-12-31 23:59:59\"\n}", "2026-12-31 23:59:59"},
        {"{\"a\":1}", std::nullopt},
        {"{" + escaped + ":20260203}", std::nullopt},
        {"{" + escaped + ":\"2026\\u002d2\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gateway::update_time_in(c.text), c.time) << c.text;
}

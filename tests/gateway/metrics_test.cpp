// The gateway's Prometheus exposition: the names it gives the document's values, and
// the unit's own counters and state as its snapshots give them.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <set>

#include "history_records.h"
#include "metrics.h"
#include "status/document_members.h"

namespace {

using Now = gateway::Metrics::UnitNow;

// The metric of each number, by the member it shows. Dashboards and alerts query these
// names, so they stay as they are. Phases A, B and C are L1, L2 and L3: "_b_" would read
// as bytes to Prometheus's linter.
const struct {
    const char* member;
    const char* metric;
} number_metrics[] = {
    {"ret_temp_set", "hr31vnt_return_air_temperature_setpoint_celsius"},
    {"ret_humi_set", "hr31vnt_return_air_humidity_setpoint_percent"},
    {"ret_temp", "hr31vnt_return_air_temperature_celsius"},
    {"ret_humi", "hr31vnt_return_air_humidity_percent"},
    {"sup_temp_set", "hr31vnt_supply_air_temperature_setpoint_celsius"},
    {"sup_humi_set", "hr31vnt_supply_air_humidity_setpoint_percent"},
    {"sup_temp", "hr31vnt_supply_air_temperature_celsius"},
    {"sup_humi", "hr31vnt_supply_air_humidity_percent"},
    {"humidifier_current", "hr31vnt_humidifier_current_amperes"},
    {"evap_pressure", "hr31vnt_evaporating_pressure_bar"},
    {"high_pressure", "hr31vnt_condensing_pressure_bar"},
    {"indoor_fan_speed", "hr31vnt_indoor_fan_speed_rpm"},
    {"outdoor_fan_speed", "hr31vnt_outdoor_fan_speed_rpm"},
    {"ret_temp_high_limit", "hr31vnt_return_air_high_temperature_threshold_celsius"},
    {"ret_temp_low_limit", "hr31vnt_return_air_low_temperature_threshold_celsius"},
    {"ret_humi_high_limit", "hr31vnt_return_air_high_humidity_threshold_percent"},
    {"ret_humi_low_limit", "hr31vnt_return_air_low_humidity_threshold_percent"},
    {"sup_temp_high_limit", "hr31vnt_supply_air_high_temperature_threshold_celsius"},
    {"sup_temp_low_limit", "hr31vnt_supply_air_low_temperature_threshold_celsius"},
    {"overvoltage_limit", "hr31vnt_overvoltage_threshold_volts"},
    {"undervoltage_limit", "hr31vnt_undervoltage_threshold_volts"},
    {"suction_temp", "hr31vnt_suction_temperature_celsius"},
    {"discharge_temp", "hr31vnt_discharge_temperature_celsius"},
    {"phase_a_voltage", "hr31vnt_l1_voltage_volts"},
    {"phase_b_voltage", "hr31vnt_l2_voltage_volts"},
    {"phase_c_voltage", "hr31vnt_l3_voltage_volts"},
    {"grid_frequency", "hr31vnt_mains_frequency_hertz"},
};

}  // namespace

// Each number has its family under the name above, labelled with its member's key, in
// the document's order (NaN before the unit's first record); besides those the exposition
// has exactly the gateway's own families.
TEST(GatewayMetrics, EachNumberKeepsItsName)
{
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}});
    const std::string text = metrics.text({Now{0.5, true}});
    std::vector<std::string> expected;
    for (const auto& n : number_metrics) {
        SCOPED_TRACE(n.metric);
        const hr31vnt::document::Member* m = hr31vnt::document::member_named(n.member);
        ASSERT_NE(m, nullptr);
        const std::string sample =
            std::string("\n") + n.metric + "{key=\"" + m->key + "\",unit=\"room-a\"} Nan\n";
        EXPECT_NE(text.find(sample), std::string::npos) << text;
        expected.push_back(n.metric);
    }
    for (const char* own :
         {"hr31vnt_state", "hr31vnt_alarm", "hr31vnt_read_retries_total", "hr31vnt_reconnects_total",
          "hr31vnt_cycles_total", "hr31vnt_completed_cycles_total", "hr31vnt_writes_total",
          "hr31vnt_data_age_seconds", "hr31vnt_unit_up", "hr31vnt_link_up", "hr31vnt_unit_online",
          "hr31vnt_cycle_duration_seconds"})
        expected.push_back(own);

    std::vector<std::string> families;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("# TYPE ", 0) == 0) families.push_back(line.substr(7, line.find(' ', 7) - 7));
    EXPECT_EQ(families, expected);
}

namespace {

bool has_sample(const std::string& text, const std::string& sample)
{
    return text.find("\n" + sample + "\n") != std::string::npos;
}

}  // namespace

// The unit's retries and reconnects follow the totals in its snapshots, and its state is
// 1 online, 0 offline, NaN before it is known.
TEST(GatewayMetrics, RetriesReconnectsAndStateFromTheSnapshot)
{
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}});
    runtime::UnitSnapshot s;
    s.cycles = 1;
    s.retries = 2;
    s.reconnects = 1;
    metrics.on_cycle(0, s);
    std::string text = metrics.text({Now{}});
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_read_retries_total{unit="room-a"} 2)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_reconnects_total{unit="room-a"} 1)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_online{line="line-1",unit="room-a"} Nan)")) << text;

    s.cycles = 2;
    s.completed = 1;
    s.retries = 5;
    metrics.on_cycle(0, s);
    text = metrics.text({Now{}});
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_read_retries_total{unit="room-a"} 5)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_online{line="line-1",unit="room-a"} 1)")) << text;

    s.offline = true;
    s.reconnects = 4;
    metrics.on_cycle(0, s);
    text = metrics.text({Now{}});
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_reconnects_total{unit="room-a"} 4)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_online{line="line-1",unit="room-a"} 0)")) << text;
}

namespace {

// The names of the samples labelled with `unit` in an exposition text.
std::set<std::string> series_of(const std::string& text, const std::string& unit)
{
    std::set<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind('#', 0) != 0 && line.find("unit=\"" + unit + "\"") != std::string::npos)
            names.insert(line.substr(0, line.find('{')));
    return names;
}

}  // namespace

// A unit whose values are not live exports none of them, no state and no alarm: only
// hr31vnt_unit_up 0, its data age, link, online state and counters; a live unit beside it
// exports everything, and once live again the first unit does too, as its record says.
TEST(GatewayMetrics, StaleUnitExportsNoValues)
{
    namespace doc = hr31vnt::document;
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}, {"room-b", "line-1"}});
    const doc::Member& smoke_flag = doc::named("smoke");
    const HR31VNT_Data_t record = testing_support::history_record(
        2026, 1, 1, 0, 0, 0,
        {{doc::named("ret_temp").register_number, 235},
         {smoke_flag.register_number, static_cast<std::uint16_t>(1u << smoke_flag.bit)}});
    runtime::UnitSnapshot s;
    s.cycles = 1;
    s.completed = 1;
    s.last_completed = true;
    for (std::size_t unit : {0, 1}) metrics.on_cycle(unit, s);
    const std::string return_air = std::string("hr31vnt_return_air_temperature_celsius{key=\"") +
                                   doc::named("ret_temp").key + "\",unit=\"room-b\"} 23.5";
    const std::string smoke =
        std::string("hr31vnt_alarm{alarm=\"") + doc::named("smoke").key + "\",unit=\"room-b\"} 1";

    std::string text = metrics.text({Now{1.0, true, record}, Now{42.0, false, record}});
    const std::set<std::string> own{
        "hr31vnt_unit_up", "hr31vnt_data_age_seconds", "hr31vnt_link_up", "hr31vnt_unit_online",
        "hr31vnt_read_retries_total", "hr31vnt_reconnects_total", "hr31vnt_cycles_total",
        "hr31vnt_completed_cycles_total", "hr31vnt_writes_total", "hr31vnt_cycle_duration_seconds_bucket",
        "hr31vnt_cycle_duration_seconds_sum", "hr31vnt_cycle_duration_seconds_count"};
    EXPECT_EQ(series_of(text, "room-b"), own) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_up{line="line-1",unit="room-b"} 0)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_data_age_seconds{unit="room-b"} 42)")) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_up{line="line-1",unit="room-a"} 1)")) << text;
    const std::set<std::string> a = series_of(text, "room-a");
    for (const char* name : {"hr31vnt_return_air_temperature_celsius", "hr31vnt_state", "hr31vnt_alarm"})
        EXPECT_EQ(a.count(name), 1u) << name << "\n" << text;

    text = metrics.text({Now{1.0, true, record}, Now{0.2, true, record}});
    EXPECT_TRUE(has_sample(text, return_air)) << text;
    EXPECT_TRUE(has_sample(text, smoke)) << text;
    EXPECT_TRUE(has_sample(text, R"(hr31vnt_unit_up{line="line-1",unit="room-b"} 1)")) << text;
}

// Each unit has a write count for every verdict from each door from the start, at 0 (an
// alert's increase() sees the first write as one); a write counts in its own series alone.
TEST(GatewayMetrics, WritesAreCountedByVerdictAndDoor)
{
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}, {"room-b", "line-1"}});
    metrics.on_write(1, gateway::Door::mqtt, runtime::Verdict::refused);
    metrics.on_write(1, gateway::Door::mqtt, runtime::Verdict::refused);
    metrics.on_write(0, gateway::Door::http, runtime::Verdict::confirmed);
    const std::string text = metrics.text({Now{1.0, true}, Now{1.0, true}});
    std::size_t series = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) series += line.rfind("hr31vnt_writes_total{", 0) == 0;
    EXPECT_EQ(series, 2 * gateway::door_words.size() * runtime::verdict_words.size()) << text;
    for (const std::string unit : {"room-a", "room-b"})
        for (const gateway::DoorWord& door : gateway::door_words)
            for (const runtime::VerdictWord& verdict : runtime::verdict_words) {
                int count = 0;
                if (unit == "room-b" && door.door == gateway::Door::mqtt && verdict.verdict == runtime::Verdict::refused)
                    count = 2;
                if (unit == "room-a" && door.door == gateway::Door::http && verdict.verdict == runtime::Verdict::confirmed)
                    count = 1;
                const std::string sample = std::string("hr31vnt_writes_total{door=\"") + door.word + "\",unit=\"" +
                                           unit + "\",verdict=\"" + verdict.word + "\"} " + std::to_string(count);
                EXPECT_TRUE(has_sample(text, sample)) << sample << "\n" << text;
            }
}

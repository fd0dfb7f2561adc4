// The Prometheus rules shipped with the gateway, and the documented scrape configuration:
// promtool checks them and runs the rules' unit tests (tests/prometheus/
// hr31vnt-rules.test.yml), and the rules query only series and labels that the gateway's
// metrics export, by the words the gateway uses.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "metrics.h"
#include "peers.h"
#include "processes.h"
#include "runtime/control_session.h"
#include "status/document_members.h"

using namespace fixtures;
using namespace testing_support;

namespace {

// What promtool says of the shipped rules file: every recording rule and alert.
constexpr char rules_found[] = "SUCCESS: 10 rules found";

// Where the package installs the rules, as the scrape configuration names them.
const std::string installed_rules = "/usr/share/hr31vnt/prometheus/hr31vnt-rules.yml";

std::string promtool_says(const subprocess::ProcessEnd& end) { return end.out + end.err; }

}  // namespace

// promtool finds the rules well-formed, and every case of their unit tests passes: each
// alert fires when its series say so, with its labels and text, and stays silent
// otherwise; each recording rule gives its value.
TEST(PrometheusRules, PassPromtoolCheckAndTest)
{
    REQUIRE_PEER(missing_program("promtool", "prometheus"));
    const auto checked = run({"promtool", "check", "rules", HR31VNT_RULES});
    EXPECT_EQ(checked.status, 0) << promtool_says(checked);
    EXPECT_TRUE(contains(checked.out, rules_found)) << promtool_says(checked);
    const auto tested = run({"promtool", "test", "rules", HR31VNT_RULES_TEST});
    EXPECT_EQ(tested.status, 0) << promtool_says(tested);
    EXPECT_TRUE(contains(tested.out, "SUCCESS")) << promtool_says(tested);
}

// Every hr31vnt_ name in the rules is a family of the gateway's exposition, the labels
// they group and name alerts by are on its series, and the verdict they take for a good
// write is the gateway's own word.
TEST(PrometheusRules, QueryWhatTheGatewayExports)
{
    namespace doc = hr31vnt::document;
    gateway::Metrics metrics(std::vector<gateway::Metrics::UnitLabels>{{"room-a", "line-1"}});
    runtime::UnitSnapshot s;
    s.cycles = 2;
    s.completed = 1;
    s.failures = {{"timeout", 1}};
    metrics.on_cycle(0, s);
    metrics.on_broker(gateway_mqtt::Publisher::Stats{});
    const std::string text = metrics.text({gateway::Metrics::UnitNow{0.5, true, HR31VNT_Data_t{}}});
    std::set<std::string> families;
    for (const std::string& line : lines_of(text))
        if (line.rfind("# TYPE ", 0) == 0) families.insert(line.substr(7, line.find(' ', 7) - 7));

    const std::string rules = read_file(HR31VNT_RULES);
    const std::regex name("hr31vnt_[a-z0-9_]+");
    std::set<std::string> used;
    for (auto it = std::sregex_iterator(rules.begin(), rules.end(), name); it != std::sregex_iterator(); ++it)
        used.insert(it->str());
    EXPECT_EQ(used, (std::set<std::string>{"hr31vnt_alarm", "hr31vnt_cycles_total", "hr31vnt_failed_cycles_total",
                                           "hr31vnt_mqtt_connected", "hr31vnt_mqtt_outbox_dropped_total",
                                           "hr31vnt_read_retries_total", "hr31vnt_unit_up",
                                           "hr31vnt_writes_total"}));
    for (const std::string& n : used) EXPECT_EQ(families.count(n), 1u) << n << " is no family of\n" << text;

    std::vector<std::string> samples{
        R"(hr31vnt_unit_up{line="line-1",unit="room-a"} 1)",
        std::string("hr31vnt_alarm{alarm=\"") + doc::named("smoke").key + R"(",unit="room-a"} 0)",
        R"(hr31vnt_failed_cycles_total{reason="timeout",unit="room-a"} 1)",
        R"(hr31vnt_mqtt_outbox_dropped_total{reason="full"} 0)"};
    // The alert names the door of a write not confirmed, HTTP's or MQTT's.
    for (const gateway::DoorWord& door : gateway::door_words)
        samples.push_back(std::string(R"(hr31vnt_writes_total{door=")") + door.word + R"(",unit="room-a",verdict=")" +
                          runtime::verdict_word(runtime::Verdict::confirmed) + R"("} 0)");
    for (const std::string& sample : samples)
        EXPECT_TRUE(contains(text, "\n" + sample + "\n")) << sample << " not in\n" << text;
    EXPECT_TRUE(contains(rules, "$labels.door"));
    EXPECT_TRUE(contains(rules, std::string("verdict!=\"") +
                                    runtime::verdict_word(runtime::Verdict::confirmed) + "\""));
}

// The scrape configuration of examples/ is one promtool takes, with the rules where the
// package installs them and the token and CA files it names in place.
TEST(PrometheusScrapeExample, PassesPromtoolCheckConfig)
{
    REQUIRE_PEER(missing_program("promtool", "prometheus"));
    TempDir dir;
    std::string config = read_file(HR31VNT_SCRAPE_EXAMPLE);
    const std::size_t rules_at = config.find(installed_rules);
    ASSERT_NE(rules_at, std::string::npos) << config;
    config.replace(rules_at, installed_rules.size(), HR31VNT_RULES);
    for (const std::string file : {"hr31vnt-gateway.token", "hr31vnt-ca.crt"}) {
        const std::string path = "/etc/prometheus/" + file;
        ASSERT_TRUE(contains(config, path)) << path << " not in\n" << config;
        for (std::size_t at; (at = config.find(path)) != std::string::npos;)
            config.replace(at, path.size(), dir.file(file));
        write_file(dir.file(file), "");
    }
    write_file(dir.file("prometheus.yml"), config);
    const auto checked = run({"promtool", "check", "config", dir.file("prometheus.yml")});
    EXPECT_EQ(checked.status, 0) << promtool_says(checked);
    EXPECT_TRUE(contains(checked.out, rules_found)) << promtool_says(checked);
}

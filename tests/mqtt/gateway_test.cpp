// hr31vnt-gateway with an "mqtt" section: its units on a real mosquitto, a command over
// MQTT carried out as its HTTP writes are, and its last will when it is killed; and how
// often it asks a device for its document, with a broker and without.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include <json/value.h>
#include <json/writer.h>

#include "fixtures/broker.h"
#include "fixtures/files.h"
#include "fixtures/simulator.h"
#include "gateway_process.h"
#include "mqtt_watcher.h"
#include "peers.h"
#include "runtime/control_session.h"
#include "slow_link.h"
#include "small_disk.h"
#include "write_attempt.h"

using namespace fixtures;
using namespace testing_support;

// A reload takes a removed unit off the broker: an empty retained message on each of its
// retained topics (Home Assistant's discovery configs, state, availability, alarms), so a
// client that comes later finds nothing of it; an added unit is announced.
TEST(GatewayOnMqtt, AReloadTakesARemovedUnitOffTheBroker)
{
    REQUIRE_PEER(missing_broker());
    const Broker broker;
    Watcher watcher(broker.port());
    const SimulatorOnTcp sim({"--slaves", "1-3", "--static"});
    const TempDir dir;
    const auto config = [&](const std::string& units) {
        return R"("mqtt":{"host":"127.0.0.1","port":)" + std::to_string(broker.port()) +
               R"(,"client_id":"gw-1","prefix":"site"},"lines":[{"name":"sim","tcp":")" + sim.address() +
               R"(","poll_interval_ms":100,"units":[)" + units + "]}]";
    };
    GatewayUnderTest gateway(dir, config(R"({"name":"room-a","slave":1},{"name":"room-b","slave":2})"));
    const std::string climate_b = "homeassistant/climate/gw-1_room-b/climate/config";
    const auto some = [](const std::string& p) { return !p.empty(); };
    ASSERT_TRUE(watcher.wait_for(climate_b, some));
    ASSERT_TRUE(watcher.wait_for("site/room-b/state", some));

    write_file(dir.file("gateway.json"),
               R"({"listen":"127.0.0.1:0",)" + config(R"({"name":"room-a","slave":1},{"name":"room-c","slave":3})") + "}");
    gateway.process().signal(SIGHUP);
    const auto none = [](const std::string& p) { return p.empty(); };
    EXPECT_TRUE(watcher.wait_for(climate_b, none));
    EXPECT_TRUE(watcher.wait_for("site/room-b/state", none));
    EXPECT_TRUE(watcher.wait_for("site/room-b/availability", none));
    EXPECT_TRUE(watcher.wait_for("homeassistant/climate/gw-1_room-c/climate/config", some));
    EXPECT_TRUE(watcher.wait_for("site/room-c/state", some));
    EXPECT_TRUE(watcher.wait_for("site/room-a/state", some));

    // What a client subscribing now is given: the broker's retained messages.
    Watcher later(broker.port());
    EXPECT_TRUE(later.wait_for("homeassistant/climate/gw-1_room-c/climate/config", some));
    for (const auto& [topic, payloads] : later.all())
        EXPECT_EQ(topic.find("room-b"), std::string::npos) << topic;
    const auto end = gateway.stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("hr31vnt-gateway: mqtt: unit room-b taken off the broker\n"), std::string::npos)
        << end.err;
}

namespace {

// A broker, a client of the test watching it, and a gateway on the simulator taking
// commands from it (as client gw-1, under the prefix "site"), its audit in a file.
struct CommandsOverMqtt {
    static GatewayOptions options(const Broker& broker, const TempDir& files)
    {
        GatewayOptions o;
        o.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(broker.port()) +
                 R"(,"client_id":"gw-1","prefix":"site","commands":true})";
        o.config = R"("audit_file":")" + files.file("audit") + R"(",)";
        return o;
    }

    const Broker broker;
    Watcher watcher{broker.port()};
    const TempDir files;
    GatewayOnSim gateway{options(broker, files)};
};

// The audit's lines, as GET /api/audit gives them; null when it does not answer.
Json::Value audit_entries(GatewayOnSim& gateway)
{
    const auto audit = gateway.client().Get("/api/audit", {{"Authorization", std::string("Bearer ") + GatewayOnSim::token}});
    return audit ? parse_json(audit->body)["entries"] : Json::Value();
}

}  // namespace

// The gateway publishes its units' documents (the same the HTTP API gives) and takes a
// setpoint over MQTT, confirmed and read back, and audited with its topic; killed without
// a word, its last will sets it offline.
TEST(GatewayOnMqtt, PublishesTakesCommandsAndLeavesItsWill)
{
    REQUIRE_PEER(missing_broker());
    CommandsOverMqtt site;
    Watcher& watcher = site.watcher;
    GatewayOnSim& gateway = site.gateway;

    const auto state = watcher.wait_for("site/room-b/state");
    ASSERT_TRUE(state);
    EXPECT_TRUE(parse_json(*state).isObject());
    EXPECT_TRUE(watcher.wait_for("site/gateway/gw-1/availability",
                                 [](const std::string& p) { return p == "online"; }));
    EXPECT_TRUE(watcher.wait_for("homeassistant/climate/gw-1_room-a/climate/config"));

    watcher.send("site/room-a/set/setpoint", "23.5");
    const auto result = watcher.wait_for("site/room-a/result");
    ASSERT_TRUE(result);
    const Json::Value r = parse_json(*result);
    EXPECT_EQ(r["verdict"], "confirmed") << *result;
    EXPECT_EQ(r["read_back"].asDouble(), 23.5) << *result;
    const Json::Value entries = audit_entries(gateway);
    ASSERT_EQ(entries.size(), 1u) << entries;
    for (const auto& [key, value] : {std::pair<const char*, Json::Value>{"via", "mqtt"},
                                     {"source", "site/room-a/set/setpoint"},
                                     {"identity", Json::nullValue},
                                     {"unit", "room-a"},
                                     {"command", "setpoint"},
                                     {"payload", "23.5"},
                                     {"verdict", "confirmed"},
                                     {"read_back", 23.5}})
        EXPECT_EQ(entries[0][key], value) << key;

    gateway.process().signal(SIGKILL);
    EXPECT_TRUE(watcher.wait_for("site/gateway/gw-1/availability",
                                 [](const std::string& p) { return p == "offline"; }));
}

// Every write ends in one place, whichever door it came by: each is audited once with
// its door and counted once in hr31vnt_writes_total under it; a setpoint the device
// refuses (40 degrees, outside its range) gets the same verdict and detail from both
// doors, the control session's; a request refused at its door (a malformed body or
// payload) is audited and answered, not counted.
TEST(GatewayOnMqtt, EveryWriteFromEitherDoorIsAuditedAndCountedOnce)
{
    REQUIRE_PEER(missing_broker());
    CommandsOverMqtt site;
    Watcher& watcher = site.watcher;
    GatewayOnSim& gateway = site.gateway;
    ASSERT_TRUE(watcher.wait_for("homeassistant/climate/gw-1_room-a/climate/config"));
    ASSERT_TRUE(gateway.wait_for_records());

    const std::string device_refusal =
        "request 106 gave result -1 and started no write; the unit accepts setpoints from 15 to 35 degrees";
    const struct {
        const char* door;
        std::string payload;  // the body or the MQTT payload
        const char* verdict;
        std::string detail;  // how it begins
        bool counted;
    } writes[] = {
        {"http", R"({"degrees":23.5})", "confirmed", "register 1 := 235;", true},
        {"mqtt", "24.5", "confirmed", "register 1 := 245;", true},
        {"http", R"({"degrees":40})", "refused", device_refusal, true},
        {"mqtt", "40", "refused", device_refusal, true},
        {"http", R"({"degrees":"hot"})", "refused", "\"degrees\" must be a number", false},
        {"mqtt", "hot", "refused", "setpoint takes degrees from 15 to 35 degrees", false},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(std::string(w.door) + " " + w.payload);
        Json::Value answer;
        if (std::string(w.door) == "http") {
            const auto res = gateway.post("/api/units/room-a/setpoint", w.payload);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, w.counted ? 200 : 400) << res->body;
            answer = parse_json(res->body);
        } else {
            watcher.send("site/room-a/set/setpoint", w.payload);
            const auto result = watcher.wait_for("site/room-a/result", [&](const std::string& text) {
                return parse_json(text)["payload"] == w.payload;
            });
            ASSERT_TRUE(result);
            answer = parse_json(*result);
        }
        // A refusal at the HTTP door is answered with its status and error alone.
        const std::string detail = answer.isMember("error") ? answer["error"].asString() : answer["detail"].asString();
        if (!answer.isMember("error")) {
            EXPECT_EQ(answer["verdict"].asString(), w.verdict);
        }
        EXPECT_EQ(detail.rfind(w.detail, 0), 0u) << detail;
    }

    const Json::Value entries = audit_entries(gateway);
    ASSERT_EQ(entries.size(), std::size(writes)) << entries;
    std::map<std::string, double> counts;  // "DOOR VERDICT"
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        const Json::Value& e = entries[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e["via"].asString(), writes[i].door);
        EXPECT_EQ(e["unit"].asString(), "room-a");
        EXPECT_EQ(e["command"].asString(), "setpoint");
        EXPECT_EQ(e["payload"].asString(), writes[i].payload);
        EXPECT_EQ(e["verdict"].asString(), writes[i].verdict);
        EXPECT_EQ(e["detail"].asString().rfind(writes[i].detail, 0), 0u) << e["detail"].asString();
        if (writes[i].counted) ++counts[std::string(writes[i].door) + " " + writes[i].verdict];
    }
    EXPECT_EQ(entries[2]["detail"], entries[3]["detail"]);
    for (const gateway::DoorWord& door : gateway::door_words)
        for (const runtime::VerdictWord& verdict : runtime::verdict_words) {
            const std::string series = std::string("hr31vnt_writes_total{door=\"") + door.word +
                                       R"(",unit="room-a",verdict=")" + verdict.word + "\"}";
            EXPECT_EQ(gateway.gateway().metric(series), counts[std::string(door.word) + " " + verdict.word]) << series;
        }
}

namespace {

// How many times `text` holds `line` as a whole line.
std::size_t count_lines(const std::string& text, const std::string& line)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(line + '\n'); at != std::string::npos;
         at = text.find(line + '\n', at + 1))
        if (at == 0 || text[at - 1] == '\n') ++n;
    return n;
}

// The sum of the samples of /metrics whose line starts with `series`; -1 without an answer.
double metric_total(httplib::Client& client, const std::string& series)
{
    const auto res = client.Get("/metrics");
    if (!res) return -1;
    double total = 0;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series, 0) == 0) total += std::stod(line.substr(line.rfind(' ') + 1));
    return total;
}

// The units' completed cycles, as /metrics counts them.
double completed_cycles(httplib::Client& client) { return metric_total(client, "hr31vnt_completed_cycles_total{"); }

class GatewayDocuments : public testing::TestWithParam<bool> {};

}  // namespace

// Every reader of a unit's document (the unit list and metrics, GET /api/units/NAME,
// the MQTT publisher) takes it from the line's snapshot: the device is asked for it
// (request 801, which the plug-in names on its output) once per completed cycle, with or
// without a broker, however many readers ask.
TEST_P(GatewayDocuments, AreReadOncePerCompletedCycle)
{
    const bool with_mqtt = GetParam();
    std::optional<Broker> broker;
    GatewayOptions options;
    options.plugin_output = true;
    // Long enough for the readers to ask twice a cycle and more, under an emulator too.
    options.poll_interval_ms = 500;
    if (with_mqtt) {
        REQUIRE_PEER(missing_broker());
        broker.emplace();
        options.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(broker->port()) + "}";
    }
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    // Readers ask several times a cycle, for a dozen cycles.
    int reads = 0;
    double completed = 0;
    std::chrono::steady_clock::time_point counted;  // before the count that ends the loop
    while ((counted = std::chrono::steady_clock::now(), completed = completed_cycles(gateway.client())) < 12 &&
           reads < 1000)
        for (const char* unit : {"/api/units/room-a", "/api/units/room-b"}) {
            const auto res = gateway.client().Get(unit);
            ASSERT_TRUE(res);
            ASSERT_EQ(res->status, 200) << res->body;
            ++reads;
            std::this_thread::sleep_for(10ms);
        }
    gateway.process().signal(SIGTERM);
    const auto end = gateway.process().finish(10000ms);
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(end.status, 0) << end.err;

    const auto documents = static_cast<double>(count_lines(end.err, "HR31VNT::DeviceIoControl 801"));
    EXPECT_GE(reads, 2 * completed);
    EXPECT_GE(documents, completed);
    // Between the count and the stop the line completes no more rounds of its two units
    // than its interval allows, however long a loaded machine takes to stop; a document
    // read for each reader would come twice a cycle and more.
    const auto rounds_after = (stopped - counted) / std::chrono::milliseconds(options.poll_interval_ms) + 1;
    EXPECT_LE(documents, completed + 2 * static_cast<double>(rounds_after)) << end.err.size() << " bytes of output";
}

INSTANTIATE_TEST_SUITE_P(Gateway, GatewayDocuments, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WithMqtt" : "WithoutMqtt");
                         });

// A state folder that fills up while no broker answers: each state the outbox cannot write
// is counted in /metrics by its kind, and the failure and the writing again are each said
// once, however many messages they concern.
TEST(GatewayOnMqtt, AFullStateFolderCountsWhatItLoses)
{
    const SmallDisk disk(1024 * 1024);
    REQUIRE_PEER(disk.why_not());
    // About a second of states of two units (4.6 KB each, ten a second) is left free.
    write_file(disk.file("filler"), std::string(disk.free_bytes() - 100 * 1024, 'f'));
    GatewayOptions options;
    options.mqtt = R"({"host":"127.0.0.1","port":)" + std::to_string(subprocess::free_loopback_port()) + "}";
    options.config = R"("state_folder":")" + disk.path() + R"(",)";
    GatewayOnSim gateway(options);
    const std::string lost_states = R"(hr31vnt_mqtt_outbox_dropped_total{kind="state",reason="write_failed"} )";
    const std::string bytes = "hr31vnt_mqtt_outbox_bytes ";
    const auto until = [](const std::function<bool()>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!holds() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        return holds();
    };
    ASSERT_TRUE(until([&] { return metric_total(gateway.client(), lost_states) >= 5; }));
    const double full = metric_total(gateway.client(), bytes);
    std::filesystem::remove(disk.file("filler"));
    ASSERT_TRUE(until([&] { return metric_total(gateway.client(), bytes) > full + 10 * 1024; }));
    const double lost = metric_total(gateway.client(), lost_states);
    gateway.process().signal(SIGTERM);
    const auto end = gateway.process().finish(10000ms);
    ASSERT_EQ(end.status, 0) << end.err;

    const std::string outbox = disk.file("mqtt-outbox");
    std::size_t failing = 0;
    std::vector<std::string> writing;
    for (const std::string& line : lines_of(end.err)) {
        failing += contains(line, "mqtt: cannot write the outbox " + outbox + ": No space left on device; until");
        if (contains(line, "mqtt: writing the outbox ")) writing.push_back(line);
    }
    EXPECT_EQ(failing, 1u) << end.err;
    EXPECT_EQ(writing, (std::vector<std::string>{"hr31vnt-gateway: mqtt: writing the outbox " + outbox + " again; " +
                                                 std::to_string(static_cast<int>(lost)) +
                                                 " messages were dropped while it could not"}))
        << end.err;
}

// Units polled back to back, on a link to the broker of 40 ms there and back, keep the
// outbox from ever being empty: after a broker restart that lost everything retained,
// each unit's availability (which no cycle changes) and state are retained again all the
// same, and soon, the republish waiting for no quiet moment (a topic whose latest message
// the broker had acknowledged goes at once, the others at their place in the outbox); a
// subscriber that comes later has them from the broker. Nothing overtakes a newer message
// on its topic: each unit's states come in the order of their times.
TEST(GatewayOnMqtt, RepublishesWhileUnitsArePolledBackToBack)
{
    REQUIRE_PEER(missing_broker());
    // The watchers may fall behind: the broker keeps everything for them.
    Broker broker("allow_anonymous true\nmax_queued_messages 0\n");
    const SlowLink link(broker.port(), 20ms);
    constexpr int lines = 1;
    constexpr int per_line = 2;
    std::vector<std::unique_ptr<SimulatorOnTcp>> sims;
    std::string config = R"("mqtt":{"host":"127.0.0.1","port":)" + std::to_string(link.port()) +
                         R"(,"client_id":"gw-1","prefix":"site","reconnect_max_seconds":1},"lines":[)";
    std::vector<std::string> units;
    for (int l = 0; l < lines; ++l) {
        sims.push_back(
            std::make_unique<SimulatorOnTcp>(std::vector<std::string>{"--slaves", "1-" + std::to_string(per_line)}));
        config += std::string(l ? "," : "") + R"({"name":"line-)" + std::to_string(l) + R"(","tcp":")" +
                  sims.back()->address() + R"(","poll_interval_ms":0,"units":[)";
        for (int u = 1; u <= per_line; ++u) {
            units.push_back("room-" + std::to_string(l) + "-" + std::to_string(u));
            config += std::string(u > 1 ? "," : "") + R"({"name":")" + units.back() + R"(","slave":)" +
                      std::to_string(u) + "}";
        }
        config += "]}";
    }
    config += "]";
    const TempDir dir;
    GatewayProcess gateway(dir, config);
    const auto availability = [](const std::string& unit) { return "site/" + unit + "/availability"; };
    const auto online = [](const std::string& p) { return p == "online"; };
    // Generous, here and below: a few seconds, under an emulator or a sanitizer more.
    {
        Watcher watcher(broker.port());
        for (const std::string& unit : units)
            ASSERT_TRUE(watcher.wait_for(availability(unit), online, 30s)) << unit << '\n' << gateway.log();
    }
    broker.stop();
    std::this_thread::sleep_for(500ms);
    broker.start();
    Watcher watcher(broker.port());
    for (const std::string& unit : units)
        ASSERT_TRUE(watcher.wait_for(availability(unit), online, 30s)) << unit << '\n' << gateway.log();
    Watcher later(broker.port());
    for (const std::string& unit : units) {
        EXPECT_TRUE(later.wait_for(availability(unit), online)) << unit;
        EXPECT_TRUE(later.wait_for("site/" + unit + "/state")) << unit;
    }
    for (const std::string& unit : units) {
        // The first watcher has the stream, later than a retained message comes.
        EXPECT_TRUE(watcher.wait_for("site/" + unit + "/state", 30s)) << unit;
        std::vector<std::string> times;
        for (const std::string& state : watcher.messages("site/" + unit + "/state"))
            times.push_back(parse_json(state)["time"].asString());
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << unit;
    }
}

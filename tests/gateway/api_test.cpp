#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include <json/writer.h>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "gateway_process.h"
#include "peers.h"
#include "small_disk.h"
#include "unit_values.h"

namespace {

namespace doc = hr31vnt::document;

using namespace fixtures;
using namespace testing_support;

// One gateway for the tests that only read or write setpoints: starting one per test
// costs more than the tests.
class GatewayApi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gateway_ = new GatewayOnSim();
        ASSERT_TRUE(gateway_->wait_for_records());
    }
    static void TearDownTestSuite()
    {
        delete gateway_;
        gateway_ = nullptr;
    }
    static GatewayOnSim* gateway_;
};
GatewayOnSim* GatewayApi::gateway_ = nullptr;

// The unit list names every unit with its address and line, a link that is up, its data
// age, its standing alarms and its main values under the document's own keys.
TEST_F(GatewayApi, UnitListShowsEveryUnit)
{
    const auto res = gateway_->client().Get("/api/units");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    const Json::Value units = parse_json(res->body)["units"];
    ASSERT_EQ(units.size(), 2u);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        const Json::Value& u = units[i];
        EXPECT_EQ(u["name"].asString(), i == 0 ? "room-a" : "room-b");
        EXPECT_EQ(u["slave"].asInt(), static_cast<int>(i) + 1);
        EXPECT_EQ(u["line"].asString(), "sim");
        EXPECT_EQ(u["link"].asString(), "up");
        EXPECT_GE(u["data_age"].asDouble(), 0.0);
        EXPECT_TRUE(u["alarms"].isArray());
        EXPECT_TRUE(u["values"][gateway::return_air_member().key].isNumeric());
        EXPECT_FALSE(u["values"].isMember(hr31vnt::document::alert_array_key));
        ASSERT_EQ(u["main"].size(), gateway::main_members().size());
        for (const Json::Value& key : u["main"]) EXPECT_TRUE(u["values"].isMember(key.asString()));
    }
}

// /api/members names what each value is measured in, by the key the unit list gives it,
// as the protocol's table says: every value measured in a unit, and no other.
TEST_F(GatewayApi, MembersNameEachValuesUnit)
{
    Json::Value expected(Json::objectValue);
    for (const doc::Member* m : doc::members)
        if (const char* symbol = doc::unit_of(m->quantity).symbol) expected[m->key] = symbol;
    const auto res = gateway_->client().Get("/api/members");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Json::Value units = parse_json(res->body)["units"];
    EXPECT_EQ(units, expected);
    EXPECT_EQ(units[gateway::return_air_member().key].asString(), "°C");
    const auto list = gateway_->client().Get("/api/units");
    ASSERT_TRUE(list);
    const Json::Value values = parse_json(list->body)["units"][0]["values"];
    for (const std::string& key : units.getMemberNames()) EXPECT_TRUE(values[key].isNumeric()) << key;
}

// The trend holds the points of completed cycles, oldest first and one a second at most
// (the gateway polls faster than that), and names its series by the document's own keys
// with what each is measured in; its text is what the gateway's JSON writer makes of it
// (members by name, numbers to six digits), byte for byte.
TEST_F(GatewayApi, TrendNamesItsSeriesAndHoldsCompletedCycles)
{
    // Cycles of two seconds at least, a dozen and more, however long a loaded machine takes.
    auto res = gateway_->client().Get("/api/units/room-a/trend");
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         res && parse_json(res->body)["points"].size() < 2 && std::chrono::steady_clock::now() < deadline;
         res = gateway_->client().Get("/api/units/room-a/trend"))
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const Json::Value body = parse_json(res->body);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    writer["precision"] = 6;
    EXPECT_EQ(res->body, Json::writeString(writer, body));
    EXPECT_EQ(body["keys"]["return_air"].asString(), gateway::return_air_member().key);
    EXPECT_EQ(body["keys"]["supply_air"].asString(), gateway::supply_air_member().key);
    EXPECT_EQ(body["keys"]["humidity"].asString(), gateway::humidity_member().key);
    EXPECT_EQ(body["units"]["return_air"].asString(), "°C");
    EXPECT_EQ(body["units"]["supply_air"].asString(), "°C");
    EXPECT_EQ(body["units"]["humidity"].asString(), "%");
    const Json::Value& points = body["points"];
    ASSERT_GE(points.size(), 2u);
    for (Json::ArrayIndex i = 0; i < points.size(); ++i) {
        EXPECT_TRUE(points[i]["return_air"].isNumeric());
        if (i > 0) {
            EXPECT_LT(points[i - 1]["t"].asInt64(), points[i]["t"].asInt64());
        }
    }
}

// A unit's document is request 801's as the bench tool prints it from the same unit,
// the update time aside (the two are made at different moments).
TEST_F(GatewayApi, DocumentIsRequest801s)
{
    const auto res = gateway_->client().Get("/api/units/room-b");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const Json::Value body = parse_json(res->body);
    EXPECT_EQ(body["name"].asString(), "room-b");
    EXPECT_EQ(body["link"].asString(), "up");
    Json::Value served = body["document"];

    const auto end = run_tool({"--tcp", gateway_->sim_address(), "--slave", "2", "doc"});
    ASSERT_EQ(end.status, 0) << end.err;
    Json::Value printed = parse_json(end.out);
    ASSERT_TRUE(printed.isObject()) << end.out;
    served.removeMember(hr31vnt::document::update_time_key);
    printed.removeMember(hr31vnt::document::update_time_key);
    EXPECT_EQ(served, printed);
}

// What /metrics and /api/units show of a unit's setpoint, as text: they keep what they
// made of a document until it changes.
std::string metrics_setpoint(httplib::Client& client)
{
    const std::string text = client.Get("/metrics")->body;
    const std::string series = std::string("hr31vnt_return_air_temperature_setpoint_celsius{key=\"") +
                               doc::named("ret_temp_set").key + "\",unit=\"room-a\"} ";
    const std::size_t at = text.find(series);
    return at == std::string::npos ? "" : text.substr(at + series.size(), text.find('\n', at) - at - series.size());
}
double listed_setpoint(httplib::Client& client)
{
    const char* key = doc::named("ret_temp_set").key;
    return parse_json(client.Get("/api/units")->body)["units"][0]["values"][key].asDouble();
}

// A setpoint is confirmed by the unit's echo and shows in the next cycle's read-back and
// in the document after it, and then in the metrics and the unit list, which had shown
// the old one.
TEST_F(GatewayApi, SetpointIsConfirmedAndReadBack)
{
    httplib::Client& client = gateway_->client();
    ASSERT_NE(metrics_setpoint(client), "22.5");
    ASSERT_NE(listed_setpoint(client), 22.5);
    const auto res = gateway_->post("/api/units/room-a/setpoint", R"({"degrees":22.5})");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json::Value verdict = parse_json(res->body);
    EXPECT_EQ(verdict["verdict"].asString(), "confirmed") << res->body;
    EXPECT_EQ(verdict["detail"].asString().rfind("register 1 := 225; the unit echoed register 1 = 225", 0), 0u)
        << verdict["detail"].asString();
    EXPECT_DOUBLE_EQ(verdict["read_back"].asDouble(), 22.5);

    const Json::Value document = parse_json(gateway_->client().Get("/api/units/room-a")->body)["document"];
    EXPECT_DOUBLE_EQ(document[doc::named("ret_temp_set").key].asDouble(), 22.5);

    // The gateway reads the new document after the cycle that read the setpoint back.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while ((metrics_setpoint(client) != "22.5" || listed_setpoint(client) != 22.5) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(metrics_setpoint(client), "22.5");
    EXPECT_EQ(listed_setpoint(client), 22.5);
}

// A setpoint the device does not take starts no write: refused, with the range.
TEST_F(GatewayApi, SetpointOutOfRangeIsRefused)
{
    const auto res = gateway_->post("/api/units/room-b/setpoint", R"({"degrees":80})");
    ASSERT_TRUE(res);
    const Json::Value verdict = parse_json(res->body);
    EXPECT_EQ(verdict["verdict"].asString(), "refused") << res->body;
    EXPECT_NE(verdict["detail"].asString().find("from 15 to 35 degrees"), std::string::npos);
    EXPECT_TRUE(verdict["read_back"].isNull());
}

// Writes without the token, with bad bodies or to unknown units are answered with the
// status that says so and a JSON error, and nothing is written.
TEST_F(GatewayApi, BadWritesGetTheirStatus)
{
    struct Case {
        std::string path;
        std::string body;
        std::optional<std::string> authorization;
        int status;
    };
    const std::string big(8192, ' ');
    const Case cases[] = {
        {"/api/units/room-a/power", R"({"on":true})", "", 401},
        {"/api/units/room-a/power", R"({"on":true})", "Bearer wrong-token!", 401},
        {"/api/units/room-a/power", R"({"on":true})", "Bearer s3cret-token-and-more", 401},
        {"/api/units/room-a/power", R"({"on":true})", "Basic czNjcmV0LXRva2Vu", 401},
        {"/api/units/room-z/power", R"({"on":true})", std::nullopt, 404},
        {"/api/units/room-a/reboot", R"({})", std::nullopt, 404},
        {"/api/units/room-a/power", "{\"on\":", std::nullopt, 400},
        {"/api/units/room-a/power", R"({"on":1})", std::nullopt, 400},
        {"/api/units/room-a/power", R"({"on":true,"off":false})", std::nullopt, 400},
        {"/api/units/room-a/setpoint", R"({"degrees":"hot"})", std::nullopt, 400},
        {"/api/units/room-a/write", R"({"address":20,"values":[]})", std::nullopt, 400},
        {"/api/units/room-a/write", R"({"address":70000,"values":[1]})", std::nullopt, 400},
        {"/api/units/room-a/write", R"({"address":20,"values":[65536]})", std::nullopt, 400},
        {"/api/units/room-a/write", "[1,2]", std::nullopt, 400},
        {"/api/units/room-a/power", R"({"on":true})" + big, std::nullopt, 413},
    };
    for (const Case& c : cases) {
        const auto res = gateway_->post(c.path, c.body, c.authorization);
        ASSERT_TRUE(res) << c.path << " " << c.body.substr(0, 40);
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.substr(0, 40) << ": " << res->body;
        EXPECT_TRUE(parse_json(res->body)["error"].isString()) << res->body;
    }
    const auto res = gateway_->client().Get("/api/units/room-z");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(parse_json(res->body)["error"].asString(), "no unit named room-z");
    const Json::Value writes = parse_json(gateway_->client().Get("/api/units/room-a")->body);
    EXPECT_EQ(writes["link"].asString(), "up");
}

// A body nested past eight levels is refused as a bad body, 400 with a JSON error, however
// deep it goes (a thousand brackets once ended the reader with a 500); one at eight levels
// is judged by its shape.
TEST_F(GatewayApi, DeeplyNestedBodiesAreBadBodies)
{
    const std::string too_deep = "the body is not JSON: arrays and objects nested deeper than 8";
    const struct {
        std::string path;
        std::string body;
        std::string error;  // how the error begins
    } cases[] = {
        {"/api/units/room-a/write", std::string(1000, '['), too_deep},
        {"/api/units/room-a/write", std::string(1000, '[') + std::string(1000, ']'), too_deep},
        {"/api/units/room-a/power", R"({"on":[[[[[[[[1]]]]]]]]})", too_deep},
        {"/api/units/room-a/power", R"({"on":[[[[[[[1]]]]]]]})", "\"on\" must be true or false"},
    };
    for (const auto& c : cases) {
        const auto res = gateway_->post(c.path, c.body);
        ASSERT_TRUE(res) << c.body.substr(0, 40);
        EXPECT_EQ(res->status, 400) << c.body.substr(0, 40) << ": " << res->body;
        EXPECT_EQ(parse_json(res->body)["error"].asString().rfind(c.error, 0), 0u)
            << c.body.substr(0, 40) << ": " << res->body;
    }
}

// A raw write of several registers is confirmed by the echo and read back from the unit.
TEST_F(GatewayApi, RawWriteIsReadBack)
{
    const auto res = gateway_->post("/api/units/room-b/write", R"({"address":100,"values":[7,8,9]})");
    ASSERT_TRUE(res);
    const Json::Value verdict = parse_json(res->body);
    EXPECT_EQ(verdict["verdict"].asString(), "confirmed") << res->body;
    Json::Value expected(Json::arrayValue);
    for (int v : {7, 8, 9}) expected.append(v);
    EXPECT_EQ(verdict["read_back"], expected);
}

// The metrics pass promtool's check and carry the document's values under ASCII names
// with the Chinese key as a label, the alarms by name, and the write verdicts.
TEST_F(GatewayApi, MetricsPassPromtool)
{
    REQUIRE_PEER(missing_program("promtool", "prometheus"));
    const auto res = gateway_->client().Get("/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const std::string& text = res->body;
    for (const std::string& part :
         {std::string("hr31vnt_return_air_temperature_celsius{key=\"") +
              gateway::return_air_member().key + "\",unit=\"room-a\"} ",
          std::string("hr31vnt_alarm{alarm=\"") + doc::named("smoke").key + "\",unit=\"room-b\"} 0",
          std::string("hr31vnt_link_up{line=\"sim\",unit=\"room-a\"} 1"),
          std::string("hr31vnt_cycle_duration_seconds_bucket{unit=\"room-a\",le=\"+Inf\"} "),
          std::string("hr31vnt_data_age_seconds{unit=\"room-b\"} ")})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    TempDir dir;
    write_file(dir.file("metrics"), text);
    const auto end = run({"sh", "-c", "promtool check metrics < " + dir.file("metrics")});
    EXPECT_EQ(end.status, 0) << end.out << end.err;
}

namespace {

// The names of the samples labelled with `unit` in an exposition text.
std::set<std::string> series_of(const std::string& text, const std::string& unit)
{
    std::set<std::string> names;
    for (const std::string& line : lines_of(text))
        if (line.rfind('#', 0) != 0 && contains(line, "unit=\"" + unit + "\""))
            names.insert(line.substr(0, line.find('{')));
    return names;
}

}  // namespace

// A unit that stops answering is stale once its record is older than its stale_after_s,
// though not offline yet: its document and its entry in the list say so beside its age,
// /metrics keeps only its hr31vnt_unit_up 0, data age, link, state and counters, and with
// its first completed cycle it is live again, values and all.
TEST(GatewayStale, ASilentUnitIsStaleUntilItAnswersAgain)
{
    GatewayOptions options;
    // room-b answers its first 19 cycles, then none up to its 45th (seconds of silence).
    options.simulator = {"--slaves", "1,2", "--static", "--no-reply", "2:0"};
    for (int cycle = 20; cycle <= 45; ++cycle)
        options.simulator.insert(options.simulator.end(), {"--fault-cycle", std::to_string(cycle)});
    options.timeout_ms = 100;
    options.line = R"("stale_after_s":1,"offline_after":1000000,)";
    GatewayOnSim gateway(options);
    const auto room_b_stale = [](bool stale) {
        return [stale](const Json::Value& units) {
            return units.size() == 2 && units[1]["stale"].isBool() && units[1]["stale"].asBool() == stale &&
                   units[1]["data_age"].isNumeric() && units[0]["stale"] == false;
        };
    };
    const std::string return_air = std::string("hr31vnt_return_air_temperature_celsius{key=\"") +
                                   gateway::return_air_member().key + "\",unit=\"room-b\"}";
    GatewayUnderTest& process = gateway.gateway();
    ASSERT_TRUE(process.wait_for_units(room_b_stale(false)));
    EXPECT_EQ(process.metric(R"(hr31vnt_unit_up{line="sim",unit="room-b"})"), 1);

    ASSERT_TRUE(process.wait_for_units(room_b_stale(true)));
    const Json::Value document = process.get_json("/api/units/room-b");
    EXPECT_EQ(document["stale"], true);
    EXPECT_EQ(document["state"], "online");
    EXPECT_GT(document["data_age"].asDouble(), 1.0);
    EXPECT_TRUE(document["document"].isObject());
    const std::string text = gateway.client().Get("/metrics")->body;
    const std::set<std::string> own{
        "hr31vnt_unit_up", "hr31vnt_data_age_seconds", "hr31vnt_link_up", "hr31vnt_unit_online",
        "hr31vnt_read_retries_total", "hr31vnt_reconnects_total", "hr31vnt_cycles_total",
        "hr31vnt_completed_cycles_total", "hr31vnt_failed_cycles_total", "hr31vnt_writes_total",
        "hr31vnt_cycle_duration_seconds_bucket", "hr31vnt_cycle_duration_seconds_sum",
        "hr31vnt_cycle_duration_seconds_count"};
    EXPECT_EQ(series_of(text, "room-b"), own) << text;
    EXPECT_TRUE(contains(text, "\nhr31vnt_unit_up{line=\"sim\",unit=\"room-b\"} 0\n")) << text;
    EXPECT_TRUE(contains(text, "\nhr31vnt_unit_up{line=\"sim\",unit=\"room-a\"} 1\n")) << text;
    EXPECT_EQ(series_of(text, "room-a").count("hr31vnt_alarm"), 1u) << text;

    ASSERT_TRUE(process.wait_for_units(room_b_stale(false), 20000ms));
    EXPECT_EQ(process.get_json("/api/units/room-b")["stale"], false);
    EXPECT_EQ(process.metric(R"(hr31vnt_unit_up{line="sim",unit="room-b"})"), 1);
    EXPECT_FALSE(std::isnan(process.metric(return_air)));
}

// Without a token file writes are off: 403 whatever the header says.
TEST(GatewayWithoutToken, WritesAreOff)
{
    GatewayOptions options;
    options.token = false;
    GatewayOnSim gateway(options);
    const auto res = gateway.post("/api/units/room-a/power", R"({"on":false})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_TRUE(parse_json(res->body)["error"].isString());
}

// SIGTERM ends the gateway with status 0 and its history files hold whole records that
// the bench tool replays, one document per record.
TEST(GatewayService, SigtermEndsCleanlyAndHistoryReplays)
{
    GatewayOptions options;
    options.history = true;
    options.poll_interval_ms = 20;
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    std::this_thread::sleep_for(300ms);
    gateway.process().signal(SIGTERM);
    const auto end = gateway.process().finish(10000ms);
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_FALSE(end.timed_out);
    EXPECT_NE(end.err.find("hr31vnt-gateway: stopped"), std::string::npos) << end.err;

    std::set<std::string> units;
    for (const auto& unit : std::filesystem::directory_iterator(gateway.history_folder())) {
        units.insert(unit.path().filename().string());
        for (const auto& file : std::filesystem::directory_iterator(unit.path())) {
            const auto size = std::filesystem::file_size(file.path());
            ASSERT_GT(size, 0u);
            EXPECT_EQ(size % 105, 0u) << file.path();
            const auto replay = run_tool({"replay", file.path().string()});
            EXPECT_EQ(replay.status, 0) << replay.err;
            EXPECT_EQ(lines_of(replay.out).size(), size / 105);
        }
    }
    EXPECT_EQ(units, (std::set<std::string>{"room-a", "room-b"}));
}

// True once `holds()` does, asked every 20 ms; false when `within` passes first.
template <typename Condition>
bool eventually(Condition holds, std::chrono::milliseconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::uintmax_t bytes_under(const std::string& folder)
{
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// A disk that fills up never tears a history file: each write cut short is cut back to
// the last whole record, said once when a unit's failures start and once when its records
// are written again, and every file replays whole.
TEST(GatewayService, AFullDiskLeavesOnlyWholeRecords)
{
    SmallDisk disk(64 * 1024);
    REQUIRE_PEER(disk.why_not());
    // Room for two pages of records: the two units fill them within a second.
    write_file(disk.file("filler"), std::string(disk.free_bytes() - 2 * 4096, 'f'));
    GatewayOptions options;
    options.history = true;
    options.history_folder = disk.file("history");
    options.poll_interval_ms = 20;
    GatewayOnSim gateway(options);
    // Full: the files have taken every page and stopped growing (some 15 cycles a unit).
    std::uintmax_t full = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::uintmax_t before = bytes_under(gateway.history_folder());
            std::this_thread::sleep_for(300ms);
            full = bytes_under(gateway.history_folder());
            return disk.free_bytes() == 0 && full == before;
        },
        10s));
    std::filesystem::remove(disk.file("filler"));
    ASSERT_TRUE(eventually(
        [&] { return bytes_under(gateway.history_folder()) > full + 20 * 105; }, 10s));
    gateway.process().signal(SIGTERM);
    const auto end = gateway.process().finish(10000ms);
    ASSERT_EQ(end.status, 0) << end.err;

    // Each unit that failed said so once, and once that it writes again.
    const auto lines_with = [&end](const std::string& part) {
        std::size_t n = 0;
        for (const std::string& line : lines_of(end.err)) n += contains(line, part);
        return n;
    };
    EXPECT_TRUE(contains(end.err, " of 105 bytes); cut back to its last whole record\n")) << end.err;
    EXPECT_GE(lines_with("cannot append to the history file "), 1u) << end.err;
    EXPECT_LE(lines_with("cannot append to the history file "), 2u) << end.err;
    EXPECT_EQ(lines_with(" written again"), lines_with("cannot append to the history file "))
        << end.err;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(gateway.history_folder())) {
        if (!entry.is_regular_file()) continue;
        const auto size = entry.file_size();
        EXPECT_EQ(size % 105, 0u) << entry.path();
        const auto replay = run_tool({"replay", entry.path().string()});
        EXPECT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(lines_of(replay.out).size(), size / 105);
        EXPECT_FALSE(contains(replay.err, "past its last whole")) << replay.err;
    }
}

}  // namespace

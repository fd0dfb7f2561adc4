// Reading a unit's history back: the day files' records in a range (HistoryRead), and
// GET /api/units/NAME/history answering them as JSON or CSV from a gateway whose history
// folder the test made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "fixtures/files.h"
#include "fixtures/raw_http.h"
#include "gateway_process.h"
#include "history_reader.h"
#include "history_records.h"
#include "json_io.h"
#include "record_columns.h"
#include "time_text.h"

namespace {

using namespace fixtures;
using namespace testing_support;
using gateway::json_text;

constexpr std::int64_t july_1_0800_utc = 1719820800;  // 2024-07-01T08:00:00Z

// Only the two forms the gateway writes times in are times, and only real ones.
TEST(HistoryTime, OnlyTheGatewaysFormsAreTimes)
{
    const struct {
        const char* text;
        std::optional<std::int64_t> ms;
    } cases[] = {
        {"2024-07-01T08:00:00Z", july_1_0800_utc * 1000},
        {"2024-07-01T08:00:00.250Z", july_1_0800_utc * 1000 + 250},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800000},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-07-01T24:00:00Z", std::nullopt},
        {"2024-07-01T08:60:00Z", std::nullopt},
        {"2024-07-01T08:00:60Z", std::nullopt},
        {"2024-13-01T08:00:00Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"2024-07-01T08:00:00", std::nullopt},
        {"2024-07-01T08:00:00z", std::nullopt},
        {"2024-07-01 08:00:00Z", std::nullopt},
        {"2024-07-01T08:00:00+02:00", std::nullopt},
        {"2024-07-01T08:00:00.25Z", std::nullopt},
        {"2024-07-01T08:00:00,250Z", std::nullopt},
        {"2024-7-01T08:00:00Z", std::nullopt},
        {"+024-07-01T08:00:00Z", std::nullopt},
        {"2024-07-01", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tools::read_utc_time(c.text), c.ms) << c.text;
}

// The times of what a read gives, in UTC.
std::vector<std::string> times_of(gateway::HistoryRead& read)
{
    std::vector<std::string> times;
    while (const HR31VNT_Data_t* record = read.read()) times.push_back(tools::utc_text(*tools::record_time(*record)));
    return times;
}

gateway::HistoryQuery query(std::int64_t from, std::int64_t to, std::int64_t step = 0)
{
    return {static_cast<std::time_t>(from), static_cast<std::time_t>(to), static_cast<std::time_t>(step)};
}

// A range takes the records of its days' files whose local stamp falls in it, [from, to),
// and of the day after it those written just after midnight; other files in the folder
// and records without a time are no part of it.
TEST(HistoryRead, TakesTheRangeFromTheDaysFiles)
{
    const TimeZone berlin("Europe/Berlin");
    TempDir dir;
    write_file(dir.file("2024-06-30.records"), history_bytes({history_record(2024, 6, 30, 9, 59, 59)}));
    write_file(dir.file("2024-07-01.records"),
               history_bytes({history_record(2024, 7, 1, 10, 0, 0), history_record(0, 0, 0, 0, 0, 0),
                              history_record(2024, 7, 1, 10, 0, 1), history_record(2024, 7, 1, 23, 0, 0)}) +
                   "torn");
    write_file(dir.file("2024-07-02.records"),
               history_bytes({history_record(2024, 7, 1, 23, 59, 59), history_record(2024, 7, 2, 0, 0, 1),
                              history_record(2024, 7, 1, 23, 59, 58)}));
    write_file(dir.file("2024-07-03.records"), history_bytes({history_record(2024, 7, 1, 23, 59, 57)}));
    write_file(dir.file("2024-07-01.records.old"), history_bytes({history_record(2024, 7, 1, 10, 0, 0)}));

    gateway::HistoryRead read(dir.path(), query(july_1_0800_utc, july_1_0800_utc + 14 * 3600));
    EXPECT_EQ(read.count(), 4u);
    EXPECT_EQ(read.next(), std::nullopt);
    EXPECT_EQ(times_of(read), (std::vector<std::string>{"2024-07-01T08:00:00Z", "2024-07-01T08:00:01Z",
                                                         "2024-07-01T21:00:00Z", "2024-07-01T21:59:59Z"}));
    EXPECT_EQ(read.error, "");

    gateway::HistoryRead empty(dir.path(), query(july_1_0800_utc, july_1_0800_utc));
    EXPECT_EQ(empty.count(), 0u);
    gateway::HistoryRead none(dir.file("no-such-unit"), query(0, july_1_0800_utc * 2));
    EXPECT_EQ(none.count(), 0u);
    EXPECT_EQ(none.error, "");
}

// An answer holds `most` records and ends at a whole second, saying where the next
// begins; a second that alone has more than `most` gives `most` and the next begins
// after it. A step gives one record at least that many seconds after the one before.
TEST(HistoryRead, BoundedAtWholeSecondsAndStepped)
{
    const TimeZone utc("UTC");
    TempDir dir;
    write_file(dir.file("2024-07-01.records"),
               history_bytes({history_record(2024, 7, 1, 8, 0, 0), history_record(2024, 7, 1, 8, 0, 1),
                              history_record(2024, 7, 1, 8, 0, 1), history_record(2024, 7, 1, 8, 0, 1),
                              history_record(2024, 7, 1, 8, 0, 2), history_record(2024, 7, 1, 8, 0, 3),
                              history_record(2024, 7, 1, 8, 0, 4), history_record(2024, 7, 1, 8, 0, 6)}));
    const std::int64_t t0 = july_1_0800_utc;
    const struct {
        gateway::HistoryQuery query;
        std::size_t most;
        std::vector<std::string> times;
        std::optional<std::int64_t> next;
    } cases[] = {
        {query(t0, t0 + 60), 8, {"00", "01", "01", "01", "02", "03", "04", "06"}, std::nullopt},
        {query(t0, t0 + 60), 2, {"00"}, t0 + 1},
        {query(t0, t0 + 60), 4, {"00", "01", "01", "01"}, t0 + 2},
        {query(t0 + 1, t0 + 60), 2, {"01", "01"}, t0 + 2},
        {query(t0, t0 + 6), 7, {"00", "01", "01", "01", "02", "03", "04"}, std::nullopt},
        {query(t0, t0 + 60, 2), 10, {"00", "02", "04", "06"}, std::nullopt},
        {query(t0, t0 + 60, 2), 2, {"00", "02"}, t0 + 4},
        {query(t0, t0 + 4, 2), 1, {"00"}, t0 + 2},
        {query(t0, t0 + 2, 2), 1, {"00"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.query.from - t0) + ".." + std::to_string(c.query.to - t0) + " step " +
                     std::to_string(c.query.step) + " most " + std::to_string(c.most));
        gateway::HistoryRead read(dir.path(), c.query, c.most);
        std::vector<std::string> expected;
        for (const std::string& s : c.times) expected.push_back("2024-07-01T08:00:" + s + "Z");
        EXPECT_EQ(read.count(), expected.size());
        EXPECT_EQ(read.next(), c.next);
        EXPECT_EQ(times_of(read), expected);
    }
}

const std::string first_row =
    "2024-07-01T08:00:00Z,0.0,0.0,23.1,45.5,0.0,0.0,0.0,0.0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
    "0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0.0,0.0,0.0,1450,0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,49.9";
// A row of the table with zeros but for the return-air temperature.
std::string plain_row(const std::string& time, const std::string& return_air)
{
    return time + ",0.0,0.0," + return_air +
           ",0.0,0.0,0.0,0.0,0.0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
           "0.0,0.0,0.0,0,0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0";
}

const std::string viewer = "viewer-token-0123456789";

// A gateway in Berlin's time zone whose history folder holds day files the test made,
// and which shows its units to token holders only: room-a's few records about a
// midnight, room-b's a second each for longer than one answer holds.
class HistoryApi : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zone_ = new TimeZone("Europe/Berlin");  // summer time: UTC+2
        files_ = new TempDir();
        const std::string folder = files_->file("history");
        std::filesystem::create_directories(folder + "/room-a");
        std::filesystem::create_directories(folder + "/room-b");
        write_file(folder + "/room-a/2024-07-01.records",
                   history_bytes({history_record(2024, 7, 1, 10, 0, 0,
                                                 {{3, 231}, {4, 455}, {12, 1 << 14}, {17, 1 << 4}, {40, 1450}, {62, 499}}),
                                  history_record(2024, 7, 1, 10, 0, 5, {{3, 232}}),
                                  history_record(2024, 7, 1, 10, 0, 9, {{3, 233}})}));
        write_file(folder + "/room-a/2024-07-02.records",
                   history_bytes({history_record(2024, 7, 1, 23, 59, 59, {{3, 234}}),
                                  history_record(2024, 7, 2, 0, 0, 1, {{3, 235}})}));
        std::string many;
        for (std::size_t i = 0; i < gateway::history_answer_records + 2; ++i) {
            const int second = static_cast<int>(i);
            many += history_bytes({history_record(2024, 7, 3, second / 3600, second / 60 % 60, second % 60)});
        }
        write_file(folder + "/room-b/2024-07-03.records", many);
        write_file(files_->file("tokens"), "viewer read " + viewer + "\n");
        GatewayOptions options;
        options.history = true;
        options.history_folder = folder;
        options.bearer = viewer;
        options.config = R"("retention_days":0,"read_access":"token","tokens_file":")" + files_->file("tokens") + R"(",)";
        gateway_ = new GatewayOnSim(options);
    }
    static void TearDownTestSuite()
    {
        delete gateway_;
        delete files_;
        delete zone_;
    }

    static httplib::Result get(const std::string& path) { return gateway_->client().Get(path.c_str()); }

    static TimeZone* zone_;
    static TempDir* files_;
    static GatewayOnSim* gateway_;
};
TimeZone* HistoryApi::zone_ = nullptr;
TempDir* HistoryApi::files_ = nullptr;
GatewayOnSim* HistoryApi::gateway_ = nullptr;

// CSV: the header line, then one row per record of the range, streamed (chunked); the
// range's last second is found in the next day's file, and `to` is not in it. Over
// HTTP/1.0 the same body ends with the connection.
TEST_F(HistoryApi, CsvIsTheTableOfTheRange)
{
    const std::string path = "/api/units/room-a/history?from=2024-07-01T08:00:05.000Z&to=2024-07-01T22:00:01Z&format=csv";
    const std::string expected = history_csv_header + "\n" + plain_row("2024-07-01T08:00:05Z", "23.2") + "\n" +
                                 plain_row("2024-07-01T08:00:09Z", "23.3") + "\n" +
                                 plain_row("2024-07-01T21:59:59Z", "23.4") + "\n";
    const auto res = get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8; header=present");
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(res->has_header("Content-Length"));
    EXPECT_FALSE(res->has_header("Link"));
    EXPECT_EQ(res->body, expected);

    RawClient client(gateway_->port());
    client.send("GET " + path + " HTTP/1.0\r\nAuthorization: Bearer " + viewer + "\r\n\r\n");
    const std::string answer = client.until_closed();
    const std::size_t end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("chunked"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(end + 4), expected);
}

// JSON: the columns with their document keys and units, the count, the range as asked,
// where the next answer begins (none), and each record with the table's columns in
// their order, numbers as the table writes them and alarm flags as booleans.
TEST_F(HistoryApi, JsonHoldsTheRecordsAndTheirColumns)
{
    const auto res = get("/api/units/room-a/history?from=2024-07-01T08:00:00Z&to=2024-07-01T08:00:09Z");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
    const std::string& body = res->body;
    const std::size_t records = body.find(",\"count\":");
    ASSERT_NE(records, std::string::npos) << body;
    const std::string head =
              R"(,"count":2,"from":"2024-07-01T08:00:00Z","next":null,"records":[)"
              R"({"time":"2024-07-01T08:00:00Z","ret_temp_set":0.0,"ret_humi_set":0.0,"ret_temp":23.1,"ret_humi":45.5,)"
              R"("sup_temp_set":0.0,"sup_humi_set":0.0,"sup_temp":0.0,"sup_humi":0.0,"general_alarm":true,)"
              R"("ret_temp_high":false,"ret_temp_low":false,"ret_humi_high":false,"ret_humi_low":false,)"
              R"("sup_temp_high":false,"sup_temp_low":false,"internal_communication_fault":false,"ntc_fault":false,)"
              R"("supply_fan_overload":false,"compressor_1_high_pressure":false,"compressor_1_low_pressure":false,)"
              R"("compressor_1_short_cycle":false,"humidifier_overcurrent":false,"humidifier_dry_run":false,)"
              R"("humidifier_run_timeout":false,"heater_overload":false,"heater_1_run_timeout":false,)"
              R"("power_loss_restart":false,"phase_sequence_error":false,"supply_frequency_high":false,)"
              R"("supply_frequency_low":false,"phase_a_overvoltage":false,"phase_b_overvoltage":false,)"
              R"("phase_c_overvoltage":false,"phase_a_undervoltage":false,"phase_b_undervoltage":false,)"
              R"("phase_c_undervoltage":false,"phase_a_loss":false,"phase_b_loss":false,"phase_c_loss":false,)"
              R"("airflow_loss":false,"filter_run_timeout":false,"filter_alarm":false,"remote_shutdown":false,)"
              R"("water_overflow":false,"group_control_fault":false,"smoke":true,"custom_alarm":false,)"
              R"("humidifier_fault":false,"humidifier_overload":false,"humidifier_current":0.0,"evap_pressure":0.0,)"
              R"("high_pressure":0.0,"indoor_fan_speed":1450,"outdoor_fan_speed":0,"ret_temp_high_limit":0.0,)"
              R"("ret_temp_low_limit":0.0,"ret_humi_high_limit":0.0,"ret_humi_low_limit":0.0,)"
              R"("sup_temp_high_limit":0.0,"sup_temp_low_limit":0.0,"overvoltage_limit":0.0,"undervoltage_limit":0.0,)"
              R"("suction_temp":0.0,"discharge_temp":0.0,"phase_a_voltage":0.0,"phase_b_voltage":0.0,)"
              R"("phase_c_voltage":0.0,"grid_frequency":49.9},)"
              R"({"time":"2024-07-01T08:00:05Z","ret_temp_set":0.0,"ret_humi_set":0.0,"ret_temp":23.2,)";
    EXPECT_EQ(body.substr(records, head.size()), head);
    const std::string tail =
        R"("phase_c_voltage":0.0,"grid_frequency":0.0}],"step":0,"to":"2024-07-01T08:00:09Z","unit":"room-a"})";
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(body.substr(body.size() - tail.size()), tail);

    const Json::Value answer = parse_json(body);
    ASSERT_TRUE(answer.isObject()) << body;
    const Json::Value& columns = answer["columns"];
    std::string header = "time";
    for (const Json::Value& column : columns) header += "," + column["name"].asString();
    EXPECT_EQ(header, history_csv_header);
    EXPECT_EQ(columns[2], parse_json(R"({"key":"回风温度测量值","name":"ret_temp","unit":"°C"})"));
    EXPECT_EQ(columns[45], parse_json(R"({"key":"烟雾告警","name":"smoke"})"));
    EXPECT_EQ(columns[52], parse_json(R"({"key":"内风机转速","name":"indoor_fan_speed","unit":"rpm"})"));
}
// An answer holds history_answer_records at most: one that is cut says where the next
// begins (its "next", and a Link to it), and the next goes on from there to the end.
TEST_F(HistoryApi, AnAnswerIsBoundedAndSaysWhereTheNextBegins)
{
    const std::size_t most = gateway::history_answer_records;
    const auto first = get("/api/units/room-b/history?from=2024-07-02T22:00:00Z&to=2024-07-04T00:00:00Z&format=csv");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    const std::vector<std::string> rows = lines_of(first->body);
    ASSERT_EQ(rows.size(), 1 + most);
    EXPECT_EQ(rows[1].substr(0, 21), "2024-07-02T22:00:00Z,");
    EXPECT_EQ(rows[most].substr(0, 21), "2024-07-03T00:46:39Z,");  // 9,999 s on
    EXPECT_EQ(first->get_header_value("Link"),
              "</api/units/room-b/history?from=2024-07-03T00:46:40Z&to=2024-07-04T00:00:00Z&format=csv>; rel=\"next\"");

    const auto next = get("/api/units/room-b/history?from=2024-07-03T00:46:40Z&to=2024-07-04T00:00:00Z&step=1");
    ASSERT_TRUE(next);
    const Json::Value rest = parse_json(next->body);
    EXPECT_EQ(rest["count"].asUInt(), 2u);
    EXPECT_TRUE(rest["next"].isNull());
    EXPECT_EQ(rest["records"][0]["time"].asString(), "2024-07-03T00:46:40Z");
    EXPECT_EQ(rest["records"][1]["time"].asString(), "2024-07-03T00:46:41Z");
    EXPECT_FALSE(next->has_header("Link"));
}

// A request the history cannot answer is refused with its status and one reason, as JSON.
TEST_F(HistoryApi, BadRequestsAreRefused)
{
    const std::string form = "a UTC time such as 2025-01-31T08:30:00Z or 2025-01-31T08:30:00.000Z";
    const std::string range = "from=2024-07-01T08:00:00Z&to=2024-07-01T09:00:00Z";
    const struct {
        std::string query;
        int status;
        std::string error;
    } cases[] = {
        {"", 400, "from is missing: " + form},
        {"from=2024-07-01T08:00:00Z", 400, "to is missing: " + form},
        {"from=2024-07-01T08:00:00&to=2024-07-01T09:00:00Z", 400,
         "from is not a time as the gateway writes them: \"2024-07-01T08:00:00\"; " + form},
        {"from=2024-07-01T08:00:00Z&to=2024-07-01T09:00:00%2B01:00", 400,
         "to is not a time as the gateway writes them: \"2024-07-01T09:00:00+01:00\"; " + form},
        {"from=2024-07-01T08:00:00Z&to=2024-07-01T07:59:59.999Z", 400,
         "from (2024-07-01T08:00:00Z) is after to (2024-07-01T07:59:59.999Z)"},
        {range + "&format=xml", 400, "format is json or csv, not \"xml\""},
        {range + "&step=-1", 400, "step is a whole number of seconds from 0 to 86400, not \"-1\""},
        {range + "&step=86401", 400, "step is a whole number of seconds from 0 to 86400, not \"86401\""},
        {range + "&step=", 400, "step is a whole number of seconds from 0 to 86400, not \"\""},
        {range + "&unit=room-b", 400, "unknown parameter unit: history takes from, to, format and step"},
    };
    for (const auto& c : cases) {
        const auto res = get("/api/units/room-a/history?" + c.query);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, c.status) << c.query;
        EXPECT_EQ(res->body, "{\"error\":" + json_text(c.error) + "}") << c.query;
    }
    const auto unknown = get("/api/units/room-c/history?" + range);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, R"({"error":"no unit named room-c"})");
}

// The history is read as the rest of the units' data: where reading needs a token,
// nothing without one; a token that may read is enough.
TEST_F(HistoryApi, ReadLikeTheRestOfTheUnitsData)
{
    const std::string path = "/api/units/room-a/history?from=2024-07-01T08:00:00Z&to=2024-07-01T09:00:00Z";
    RawClient without(gateway_->port());
    without.send("GET " + path + " HTTP/1.1\r\nHost: gateway\r\n\r\n");
    const auto refused = without.response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body,
              R"({"error":"reading needs the header Authorization: Bearer TOKEN with a token of the gateway's"})");
    EXPECT_EQ(get(path)->status, 200);
}

// A gateway that keeps no history says so.
TEST(HistoryWithoutFolder, IsNotFound)
{
    GatewayOnSim gateway;
    const auto res = gateway.client().Get("/api/units/room-a/history?from=2024-07-01T08:00:00Z&to=2024-07-01T09:00:00Z");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, R"({"error":"no history_folder: the gateway keeps no history"})");
}

}  // namespace

namespace {

// History answers being sent are bounded in all and for each client address: beyond
// either, 503 with Retry-After and nothing read; a place is free again once its answer's
// client has gone.
TEST(GatewayHistoryBound, BeyondItsBoundsAnAnswerIsRefused503)
{
    TempDir files;
    const std::string folder = files.file("history");
    std::filesystem::create_directories(folder + "/room-a");
    std::string many;
    for (int second = 0; second < 10000; ++second)
        many += history_bytes({history_record(2024, 7, 3, second / 3600, second / 60 % 60, second % 60)});
    write_file(folder + "/room-a/2024-07-03.records", many);
    GatewayOptions options;
    options.history = true;
    options.history_folder = folder;
    options.config = R"("retention_days":0,"http":{"history_answers":2,"history_answers_per_client":1},)";
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());

    // JSON of 10,000 records, some 16 MB: more than the sockets between hold, so an answer
    // whose client reads nothing stays unsent.
    const std::string request =
        "GET /api/units/room-a/history?from=2024-07-02T00:00:00Z&to=2024-07-05T00:00:00Z HTTP/1.1\r\nHost: gw\r\n\r\n";
    const auto ask = [&](RawClient& client) {
        client.send(request);
        const auto r = client.response();
        return r ? *r : RawResponse{};
    };
    auto first = std::make_unique<RawClient>(gateway.port(), "127.0.0.1");
    EXPECT_EQ(ask(*first).status, 200);
    RawClient same_client(gateway.port(), "127.0.0.1");
    const RawResponse own_bound = ask(same_client);
    EXPECT_EQ(own_bound.status, 503);
    EXPECT_EQ(own_bound.header("Retry-After"), "1");
    EXPECT_EQ(parse_json(own_bound.body)["error"].asString(),
              "as many history answers as the gateway sends at once are being sent: ask again later");
    RawClient second(gateway.port(), "127.0.0.2");
    EXPECT_EQ(ask(second).status, 200);
    RawClient third(gateway.port(), "127.0.0.3");
    EXPECT_EQ(ask(third).status, 503);
    EXPECT_EQ(gateway.client().Get("/healthz")->status, 200);  // the rest is served meanwhile

    first.reset();
    int status = 0;
    for (int i = 0; i < 40 && status != 200; ++i) {
        std::this_thread::sleep_for(100ms);
        RawClient again(gateway.port(), "127.0.0.3");
        status = ask(again).status;
    }
    EXPECT_EQ(status, 200);
}

}  // namespace

// hr31vnt-gateway reloading its configuration file on SIGHUP, polling hr31vnt-sim over
// TCP loopback: what changes, what goes on as it was, what a fault leaves alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <json/writer.h>

#include "fixtures/files.h"
#include "fixtures/simulator.h"
#include "gateway_process.h"

namespace {

using namespace fixtures;
using namespace testing_support;

// Two lines on one simulator: "a" with room-a, "b" with the units given.
std::string two_lines(const SimulatorOnTcp& sim, const std::string& b_units, int b_poll_ms = 100)
{
    return R"("lines":[{"name":"a","tcp":")" + sim.address() +
           R"(","poll_interval_ms":100,"units":[{"name":"room-a","slave":1}]},{"name":"b","tcp":")" +
           sim.address() + R"(","poll_interval_ms":)" + std::to_string(b_poll_ms) + R"(,"units":[)" + b_units + "]}]";
}

// The local ports of the connections open to the simulator at `port` on the loopback:
// one for each line that polls it, kept for as long as the line runs.
std::set<int> connections_to(const std::string& port)
{
    std::ifstream table("/proc/net/tcp");
    std::string row;
    std::getline(table, row);  // the heading
    std::set<int> ports;
    const auto port_of = [](const std::string& address) {
        return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    while (std::getline(table, row)) {
        std::istringstream fields(row);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "01" && port_of(remote) == std::stoi(port)) ports.insert(port_of(local));  // established
    }
    return ports;
}

const char room_b[] = R"({"name":"room-b","slave":2})";
const char room_c[] = R"({"name":"room-c","slave":3})";

class GatewaySighup : public ::testing::Test {
protected:
    void start(const std::string& config)
    {
        gateway_.emplace(dir_, config);
        ASSERT_TRUE(gateway_->wait_for_units([](const Json::Value& units) {
            bool all = true;
            for (const Json::Value& u : units) all = all && u["data_age"].isNumeric();
            return all;
        }));
    }
    // The file rewritten, then SIGHUP; back once /healthz tells of a reload after the
    // ones before.
    Json::Value reload(const std::string& config)
    {
        write_file(dir_.file("gateway.json"), R"({"listen":"127.0.0.1:0",)" + config + "}");
        gateway_->process().signal(SIGHUP);
        ++reloads_;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json::Value health = gateway_->get_json("/healthz");
            if (health["reload"].isObject() && health["reload"]["time"].asString() != last_time_) {
                last_time_ = health["reload"]["time"].asString();
                return health["reload"];
            }
            std::this_thread::sleep_for(20ms);
        }
        return Json::nullValue;
    }
    std::vector<std::string> unit_names()
    {
        std::vector<std::string> names;
        const Json::Value list = gateway_->get_json("/api/units");
        for (const Json::Value& u : list["units"]) names.push_back(u["name"].asString());
        return names;
    }

    const TempDir dir_;
    SimulatorOnTcp sim_{{"--slaves", "1-3", "--static"}};
    std::optional<GatewayUnderTest> gateway_;
    int reloads_ = 0;
    std::string last_time_;
};

// SIGHUP reloads, and the gateway goes on: a line as it was polls on, on the connection
// it had, its cycle counter going on; a changed line starts anew with its new settings;
// an added unit appears in the unit list and the metrics, a removed one leaves both; each
// reload is one line in the log. That the kept line loses no cycle over the reload is
// GatewayReload's, in the process.
TEST_F(GatewaySighup, KeepsUnchangedLinesPollingAndChangesTheRest)
{
    start(two_lines(sim_, room_b));
    const std::string kept = R"(hr31vnt_cycles_total{unit="room-a"})";
    const std::set<int> links_before = connections_to(sim_.port());
    ASSERT_EQ(links_before.size(), 2u);
    const double before = gateway_->metric(kept);

    const Json::Value first = reload(two_lines(sim_, std::string(room_b) + "," + room_c, 400));
    ASSERT_TRUE(first.isObject());
    EXPECT_TRUE(first["applied"].asBool()) << Json::FastWriter().write(first);
    EXPECT_EQ(first["faults"], Json::Value(Json::arrayValue));
    ASSERT_TRUE(gateway_->wait_for_units([](const Json::Value& units) {
        return units.size() == 3 && units[2]["name"] == "room-c" && units[2]["data_age"].isNumeric();
    }));
    EXPECT_EQ(gateway_->metric(R"(hr31vnt_link_up{line="b",unit="room-c"})"), 1);
    // Once line b's old connection is closed, line a's is still there beside the new
    // line b's.
    std::set<int> links_after;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         (links_after = connections_to(sim_.port())).size() != 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    std::vector<int> still_open;
    std::set_intersection(links_before.begin(), links_before.end(), links_after.begin(), links_after.end(),
                          std::back_inserter(still_open));
    EXPECT_EQ(still_open.size(), 1u);
    ASSERT_TRUE(gateway_->wait_for_units([&](const Json::Value&) { return gateway_->metric(kept) > before; }));
    const double after = gateway_->metric(kept);
    // Line b's units at the new interval: over a window, no more cycles than one each
    // 400 ms and one in progress at each end allow, where the 100 ms before would make
    // four times as many.
    const auto window_start = std::chrono::steady_clock::now();
    const double b_before = gateway_->metric(R"(hr31vnt_cycles_total{unit="room-c"})");
    std::this_thread::sleep_for(2s);
    const double b_after = gateway_->metric(R"(hr31vnt_cycles_total{unit="room-c"})");
    const auto window = std::chrono::steady_clock::now() - window_start;
    EXPECT_LE(b_after - b_before, window / 400ms + 2);
    EXPECT_GT(b_after, b_before);

    const Json::Value second = reload(two_lines(sim_, room_c, 400));
    EXPECT_TRUE(second["applied"].asBool()) << Json::FastWriter().write(second);
    EXPECT_EQ(unit_names(), (std::vector<std::string>{"room-a", "room-c"}));
    const auto metrics = gateway_->client().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->body.find("unit=\"room-b\""), std::string::npos);
    EXPECT_GE(gateway_->metric(kept), after);

    const auto end = gateway_->stop();
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_NE(end.err.find("hr31vnt-gateway: reloaded: 2 lines, 3 units, 0 tokens; lines polling on: a; "
                           "started anew: b; units added: room-c\n"),
              std::string::npos)
        << end.err;
    EXPECT_NE(end.err.find("hr31vnt-gateway: reloaded: 2 lines, 2 units, 0 tokens; lines polling on: a; "
                           "started anew: b; units removed: room-b\n"),
              std::string::npos)
        << end.err;
}

// A new file with faults changes nothing: each fault is one line in the log, /healthz
// shows the failed reload, its time and its faults, and the units poll on as they were.
TEST_F(GatewaySighup, AFaultyFileChangesNothing)
{
    start(two_lines(sim_, room_b));
    const Json::Value failed =
        reload(R"("retention_days":-1,)" + two_lines(sim_, std::string(room_b) + R"(,{"name":"room-c","slave":300})"));
    ASSERT_TRUE(failed.isObject());
    EXPECT_FALSE(failed["applied"].asBool());
    EXPECT_TRUE(std::regex_match(failed["time"].asString(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << failed["time"].asString();
    Json::Value faults(Json::arrayValue);
    faults.append("retention_days: must be a whole number from 0 to 36500");
    faults.append("lines[1].units[1].slave: must be a whole number from 0 to 255");
    EXPECT_EQ(failed["faults"], faults);
    EXPECT_EQ(failed["restart_needed"], Json::Value(Json::arrayValue));
    EXPECT_EQ(unit_names(), (std::vector<std::string>{"room-a", "room-b"}));
    const double cycles = gateway_->metric(R"(hr31vnt_cycles_total{unit="room-b"})");
    EXPECT_TRUE(gateway_->wait_for_units([&](const Json::Value&) {
        return gateway_->metric(R"(hr31vnt_cycles_total{unit="room-b"})") > cycles;
    }));

    const auto end = gateway_->stop();
    EXPECT_EQ(end.status, 0) << end.err;
    const std::string file = dir_.file("gateway.json");
    for (const std::string& line :
         {"hr31vnt-gateway: reload: " + file + ": retention_days: must be a whole number from 0 to 36500\n",
          "hr31vnt-gateway: reload: " + file + ": lines[1].units[1].slave: must be a whole number from 0 to 255\n",
          std::string("hr31vnt-gateway: reload failed: nothing changed\n")})
        EXPECT_NE(end.err.find(line), std::string::npos) << line << end.err;
}

// A reload checks the files and folders the new file names as the start does, and names
// every fault of them at once, each as logged; nothing changes.
TEST_F(GatewaySighup, AReloadNamesEveryFaultOfTheFilesItNames)
{
    start(two_lines(sim_, room_b));
    write_file(dir_.file("tokens"), "viewer read short\n");
    const std::string file = dir_.file("gateway.json");
    const Json::Value failed = reload(R"("token_file":")" + dir_.file("no-token") + R"(","tokens_file":")" +
                                      dir_.file("tokens") + R"(","history_folder":")" + file + R"(/history",)" +
                                      R"("page_folder":")" + dir_.file("no-page") + R"(",)" + two_lines(sim_, room_b));
    ASSERT_TRUE(failed.isObject());
    EXPECT_FALSE(failed["applied"].asBool());
    const std::vector<std::string> faults = {
        "token_file: " + dir_.file("no-token") + " cannot be read",
        "tokens_file: " + dir_.file("tokens") + " line 1: a token must be 16 or more letters, digits and -._~+/ "
                                                "(then = as padding), or its sha256: digest",
        "history_folder: cannot make " + file + "/history: " + file + " is no folder",
        "page_folder: cannot read " + dir_.file("no-page") + ": No such file or directory",
    };
    Json::Value listed(Json::arrayValue);
    for (const std::string& fault : faults) listed.append(fault);
    EXPECT_EQ(failed["faults"], listed);
    EXPECT_EQ(unit_names(), (std::vector<std::string>{"room-a", "room-b"}));

    const auto end = gateway_->stop();
    EXPECT_EQ(end.status, 0) << end.err;
    for (const std::string& fault : faults)
        EXPECT_NE(end.err.find("hr31vnt-gateway: reload: " + file + ": " + fault + "\n"), std::string::npos)
            << fault << end.err;
    EXPECT_NE(end.err.find("hr31vnt-gateway: reload failed: nothing changed\n"), std::string::npos) << end.err;
}

// Where the server listens takes a restart: a reload that changes it says so in the log
// and in /healthz, serves on where it was, and applies the rest.
TEST_F(GatewaySighup, AListenAddressChangedTakesARestart)
{
    start(two_lines(sim_, room_b));
    const std::string moved = R"("listen":"127.0.0.1:1",)";
    write_file(dir_.file("gateway.json"), "{" + moved + two_lines(sim_, std::string(room_b) + "," + room_c) + "}");
    gateway_->process().signal(SIGHUP);
    Json::Value reload;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!reload.isObject() && std::chrono::steady_clock::now() < deadline) {
        reload = gateway_->get_json("/healthz")["reload"];
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(reload.isObject());
    EXPECT_TRUE(reload["applied"].asBool());
    Json::Value keys(Json::arrayValue);
    keys.append("listen");
    EXPECT_EQ(reload["restart_needed"], keys);
    EXPECT_EQ(unit_names(), (std::vector<std::string>{"room-a", "room-b", "room-c"}));

    const auto end = gateway_->stop();
    EXPECT_NE(end.err.find("hr31vnt-gateway: reload: listen changed: it takes a restart, and stays as it was "
                           "until then\n"),
              std::string::npos)
        << end.err;
}

}  // namespace

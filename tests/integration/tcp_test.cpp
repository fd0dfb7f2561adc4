// The bench tool, the plug-in and the simulated unit together over TCP loopback: polling,
// faults, writes, documents and histories as the tool shows them, and a link that cannot
// be opened.
#include <gtest/gtest.h>

#include <cstring>

#include "device/register_map.h"
#include "fixtures/files.h"
#include "fixtures/simulator.h"
#include "json_text.h"
#include "processes.h"
#include "modbus_line/modbus_link.h"

using namespace fixtures;
using namespace testing_support;

namespace {

constexpr std::size_t record_size = 105;

// The record's bytes 4 to 97 as the unit `sim` holds them now, read block by block
// through a link of our own, each word least significant byte first.
std::string polled_bytes(const SimulatorOnTcp& sim)
{
    modbus_line::ModbusLink link(sim.link());
    std::string bytes;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks) {
        modbus_line::ModbusRequest read;
        read.address = block.first_register;
        read.count = block.count;
        const modbus_line::LinkOutcome outcome = link.execute(modbus_line::default_slave, read);
        if (!outcome.ok()) throw std::runtime_error(outcome.message);
        for (const std::uint16_t word : outcome.words) {
            bytes += static_cast<char>(word & 0xFF);
            bytes += static_cast<char>(word >> 8);
        }
    }
    return bytes;
}

std::vector<std::string> records_of(const std::string& history)
{
    std::vector<std::string> records;
    for (std::size_t at = 0; at + record_size <= history.size(); at += record_size)
        records.push_back(history.substr(at, record_size));
    return records;
}

}  // namespace

// Each cycle prints one line with the unit's values; each completed cycle appends its
// record to the history, holding the device id and the unit's registers. Standard
// output carries only the cycle lines; the plug-in's lines go to standard error.
TEST(IntegrationTcp, PollRecordsTheUnitsRegisters)
{
    TempDir dir;
    SimulatorOnTcp sim({"--static"});
    const auto end = run_tool({"--tcp", sim.address(), "--device-id", "258", "--history",
                               dir.file("history"), "poll", "--cycles", "2", "--interval", "0"});
    EXPECT_EQ(end.status, 0) << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 2u) << end.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(contains(lines[i], "  cycle " + std::to_string(i + 1) + "  ")) << lines[i];
        EXPECT_TRUE(contains(lines[i], "  wire 159 B, min 202.1 ms (9600 8N1)  ")) << lines[i];
        EXPECT_TRUE(contains(lines[i], "开关机=开机 设定回风温度=24.0 回风温度测量值=25.2 "))
            << lines[i];
        EXPECT_TRUE(contains(lines[i], "  alarms: none")) << lines[i];
    }
    EXPECT_TRUE(contains(end.err, "InitSetting 258 b_mode_:1\n")) << end.err;
    EXPECT_TRUE(contains(end.err, "rvSize is 0\n")) << end.err;

    const auto records = records_of(read_file(dir.file("history")));
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(read_file(dir.file("history")).size(), 2 * record_size);
    for (const std::string& record : records) {
        EXPECT_EQ(record.substr(0, 4), std::string("\x02\x01\x00\x00", 4));
        EXPECT_EQ(record.substr(4, 94), polled_bytes(sim));
    }
}

struct FaultCase {
    const char* name;
    std::vector<std::string> fault;
    std::string report;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class FaultsBreakOnlyTheirCycle : public testing::TestWithParam<FaultCase> {};

// Every fault of the unit that breaks a cycle is reported on that cycle's line and calls
// the device's on_error; the cycle hands nothing over, so the history holds only the
// complete records of the cycles around it, and the next cycle recovers.
TEST_P(FaultsBreakOnlyTheirCycle, Poll)
{
    const FaultCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> options{"--static", "--fault-cycle", "2"};
    options.insert(options.end(), c.fault.begin(), c.fault.end());
    SimulatorOnTcp sim(options);
    // Cycles a second apart, so a delayed reply is over before the next cycle asks.
    const auto end = run_tool({"--tcp", sim.address(), "--timeout", "200", "--history",
                               dir.file("history"), "poll", "--cycles", "3", "--interval", "1"});
    EXPECT_EQ(end.status, 3);
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 3u) << end.out;
    EXPECT_TRUE(contains(lines[0], "  alarms: ")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "  cycle 2  FAILED after ")) << lines[1];
    EXPECT_TRUE(contains(lines[1], c.report)) << lines[1];
    EXPECT_TRUE(contains(lines[2], "  alarms: ")) << lines[2];
    EXPECT_TRUE(contains(end.err, "SPModbus get error\n")) << end.err;

    ASSERT_EQ(read_file(dir.file("history")).size(), 2 * record_size);
    for (const std::string& record : records_of(read_file(dir.file("history"))))
        EXPECT_EQ(record.substr(4, 94), polled_bytes(sim));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultsBreakOnlyTheirCycle,
    testing::Values(
        FaultCase{"NoReplyToTheLimits",
                  {"--no-reply", "45"},
                  ": no reply to the read of 8 registers from 45: Connection timed out"},
        FaultCase{"NoReplyToTheAlarmClear",
                  {"--no-reply", "64"},
                  ": no reply to the read of 1 registers from 64: Connection timed out"},
        FaultCase{"ExceptionToTheLimits",
                  {"--exception", "45=2"},
                  ": the unit refused the read of 8 registers from 45: Illegal data address"},
        FaultCase{
            "ExceptionToTheStatus",
            {"--exception", "0=4"},
            ": the unit refused the read of 19 registers from 0: Slave device or server failure"},
        FaultCase{"ReplyLaterThanTheTimeout",
                  {"--delay", "30=600"},
                  ": no reply to the read of 13 registers from 30: Connection timed out"}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// The alarms that stand are named on the poll line, the summary alarm with them, in
// the order of the document's table.
TEST(IntegrationTcp, StandingAlarmsOnThePollLine)
{
    SimulatorOnTcp sim({"--static", "--alarm", "烟雾告警", "--alarm", "溢水告警"});
    const auto end = run_tool({"--tcp", sim.address(), "poll", "--cycles", "1"});
    EXPECT_EQ(end.status, 0) << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "  alarms: 告警状态 溢水告警 烟雾告警";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << lines[0];
}

// Control writes through the device: the control result with what was written and what
// the unit echoed, the exit status, then one cycle and the value read back.
TEST(IntegrationTcp, WritesAndTheirControlResults)
{
    struct Case {
        std::vector<std::string> sim;
        std::vector<std::string> command;
        int status;
        std::string result;     // the first line, whole or its beginning
        std::string read_back;  // the last line
    } cases[] = {
        {{}, {"setpoint", "25"}, 0,
         "confirmed: register 1 := 250; the unit echoed register 1 = 250 (control result 1)",
         "read back: 设定回风温度=25.0"},
        {{}, {"setpoint", "22.36"}, 0,
         "confirmed: register 1 := 224; the unit echoed register 1 = 224 (control result 1)",
         "read back: 设定回风温度=22.4"},
        {{"--wrong-echo"}, {"setpoint", "25"}, 1,
         "mismatch: register 1 := 250; wrong reply to the write to register 1: the unit "
         "echoed the value 251, not 250 (control result -1)",
         "read back: 设定回风温度=25.0"},
        {{}, {"power", "off"}, 0,
         "confirmed: register 0 := 0; the unit echoed register 0 = 0 (control result 1)",
         "read back: 开关机=关机 开关机状态=关机"},
        {{"--no-reply", "writes"}, {"power", "off"}, 1,
         "no answer: register 0 := 0; no reply to the write to register 0: Connection timed out "
         "(control result -1)",
         "read back: 开关机=开机 开关机状态=开机"},
        {{"--exception", "writes=4"}, {"power", "on"}, 1,
         "exception: register 0 := 1; the unit refused the write to register 0: Slave device or "
         "server failure (exception 4, control result -1)",
         "read back: 开关机=开机 开关机状态=开机"},
        {{}, {"write", "20", "7", "8", "9"}, 0,
         "confirmed: registers 20 to 22 := 7 8 9; the unit echoed function 16, 3 registers from 20 "
         "(control result 1)",
         "read back: 20=7 21=8 22=9"},
        {{"--wrong-echo"}, {"write", "20", "7", "8"}, 1,
         "mismatch: registers 20 to 21 := 7 8; wrong reply to the write of 2 registers from "
         "20: the unit answered for 3 registers, not 2 (control result -1)",
         "read back: 20=7 21=8"},
        {{}, {"write", "64", "0xFFFF"}, 0,
         "confirmed: register 64 := 65535; the unit echoed register 64 = 65535 (control result 1)",
         "read back: 64=65535"},
        {{}, {"setpoint", "40"}, 1,
         "refused: request 106 gave result -1 and started no write; the unit accepts setpoints "
         "from 15 to 35 degrees",
         ""},
        {{}, {"setpoint", "14.5"}, 1,
         "refused: request 310 gave result -1 and started no write; the unit accepts setpoints "
         "from 15 to 35 degrees",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command[0] + " " + c.command[1]);
        std::vector<std::string> sim_options{"--static"};
        sim_options.insert(sim_options.end(), c.sim.begin(), c.sim.end());
        SimulatorOnTcp sim(sim_options);
        std::vector<std::string> args{"--tcp", sim.address(), "--timeout", "200"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const auto end = run_tool(args);
        EXPECT_EQ(end.status, c.status) << end.err;
        const auto lines = lines_of(end.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), c.result);
        if (c.read_back.empty()) {
            EXPECT_EQ(lines.size(), 1u) << end.out;
            continue;
        }
        ASSERT_EQ(lines.size(), 3u) << end.out;
        EXPECT_TRUE(contains(lines[1], "  cycle 1  ")) << lines[1];
        EXPECT_EQ(lines[2], c.read_back);
    }
}

// Any other request reads back the control result: 4 bytes, -1 before any write.
TEST(IntegrationTcp, IoctlReadsBackTheControlResult)
{
    SimulatorOnTcp sim({"--static"});
    const auto end = run_tool({"--tcp", sim.address(), "ioctl", "5", "--output-cap", "4"});
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "request 5: result 0, output 4 bytes: ff ff ff ff\n");
    EXPECT_TRUE(contains(end.err, "HR31VNT::DeviceIoControl 5\n")) << end.err;
}

// doc prints the document of one cycle as request 801 returns it, on one line; --pretty
// prints the same document indented.
TEST(IntegrationTcp, DocumentOfACycle)
{
    SimulatorOnTcp sim({"--static", "--set", "3=231"});
    const auto compact = run_tool({"--tcp", sim.address(), "doc"});
    ASSERT_EQ(compact.status, 0) << compact.err;
    ASSERT_EQ(lines_of(compact.out).size(), 1u) << compact.out;
    const Json::Value document = parse_json(compact.out);
    EXPECT_EQ(document.size(), 79u);
    EXPECT_EQ(document["回风温度测量值"].asDouble(), 23.100000381469727);
    EXPECT_EQ(document["开关机"].asString(), "开机");

    const auto pretty = run_tool({"--tcp", sim.address(), "doc", "--pretty"});
    ASSERT_EQ(pretty.status, 0) << pretty.err;
    EXPECT_GT(lines_of(pretty.out).size(), 79u);
    EXPECT_TRUE(contains(pretty.out, "\"回风温度测量值\" : 23.1000003814697")) << pretty.out;
    Json::Value reread = parse_json(pretty.out);
    reread["更新时间"] = document["更新时间"];  // another cycle, maybe another second
    EXPECT_EQ(reread, document);
}

// A recorded history, replayed, gives back the documents of the cycles that recorded it,
// update times included.
TEST(IntegrationTcp, ReplayReproducesTheDocuments)
{
    TempDir dir;
    std::vector<std::string> documents;
    for (const char* temperature : {"3=231", "3=250", "3=65535"}) {
        SimulatorOnTcp sim({"--static", "--set", temperature, "--alarm", "烟雾告警"});
        const auto end =
            run_tool({"--tcp", sim.address(), "--history", dir.file("history"), "doc"});
        ASSERT_EQ(end.status, 0) << end.err;
        documents.push_back(end.out);
    }
    for (const std::string& document : documents) EXPECT_EQ(parse_json(document).size(), 79u);
    EXPECT_NE(documents[0], documents[1]);
    const auto replayed = run_tool({"--history", dir.file("again"), "replay", dir.file("history")});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(replayed.out, documents[0] + documents[1] + documents[2]);
    // Replaying is a cycle too: its records reach the history unchanged.
    EXPECT_EQ(read_file(dir.file("again")), read_file(dir.file("history")));
}

// A link that cannot be opened fails the cycle with the reason, naming the unit it was
// opened for, and the tool ends with status 3.
TEST(IntegrationTcp, LinkThatCannotBeOpened)
{
    struct Case {
        std::vector<std::string> link;
        std::string report;
    } cases[] = {
        {{"--tcp", "127.0.0.1:1"}, "cannot open TCP 127.0.0.1:1 unit 1: Connection refused"},
        {{"--rtu", "/nonexistent/ttyUSB0"},
         "cannot open RTU /nonexistent/ttyUSB0 9600 8N1 slave 1: "},
        {{"--rtu-over-tcp", "127.0.0.1:1", "--slave", "7"},
         "cannot open RTU over TCP 127.0.0.1:1 slave 7: Connection refused"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.link;
        args.insert(args.end(), {"poll", "--cycles", "1"});
        const auto end = run_tool(args);
        EXPECT_EQ(end.status, 3);
        EXPECT_TRUE(contains(end.out, "  cycle 1  FAILED after ")) << end.out;
        EXPECT_TRUE(contains(end.out, c.report)) << end.out;
    }
}

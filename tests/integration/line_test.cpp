// Several simulated units on one paced serial line (a pty pair), reached by an RTU master.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "peers.h"
#include "processes.h"
#include "modbus_line/modbus_link.h"

using namespace fixtures;
using namespace testing_support;
using modbus_line::LinkError;
using modbus_line::ModbusFunction;

namespace {

// The marker register: unit A holds 100 + A there.
constexpr int marker_register = 11;

std::vector<std::string> three_units(std::vector<std::string> more = {})
{
    std::vector<std::string> options{"--slaves", "1,2,5", "--pace", "--static",
                                     "--set", "1:11=101", "--set", "2:11=102", "--set", "5:11=105"};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

modbus_line::LinkSettings master_on(const SimulatorOnPty& line)
{
    modbus_line::LinkSettings settings;
    settings.device = line.host_device();
    settings.response_timeout = std::chrono::milliseconds(200);
    return settings;
}

modbus_line::ModbusRequest read(int first, int count = 1)
{
    modbus_line::ModbusRequest request;
    request.address = first;
    request.count = count;
    return request;
}

}  // namespace

// Each served address answers with its own unit's registers; an address not served is
// never answered.
TEST(IntegrationLine, SimulatorAnswersTheAddressesItServes)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units());
    modbus_line::ModbusLink master(master_on(line));
    for (const int slave : {1, 2, 5, 2, 1}) {
        const auto outcome = master.execute(slave, read(marker_register));
        ASSERT_TRUE(outcome.ok()) << "slave " << slave << ": " << outcome.message;
        EXPECT_EQ(outcome.words, std::vector<std::uint16_t>{static_cast<std::uint16_t>(100 + slave)});
    }
    for (const int stranger : {3, 4, 6, 247}) {
        EXPECT_EQ(master.execute(stranger, read(marker_register)).error, LinkError::timeout) << stranger;
    }
    EXPECT_TRUE(master.execute(5, read(marker_register)).ok());
}

// A write to address 0 is carried out by every unit and answered by none.
TEST(IntegrationLine, BroadcastWritesReachEveryUnitUnanswered)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units());
    modbus_line::ModbusLink master(master_on(line));
    modbus_line::ModbusRequest write;
    write.function = ModbusFunction::write_multiple_registers;
    write.address = 20;
    write.count = 2;
    write.values = {7, 8};
    EXPECT_EQ(master.execute(0, write).error, LinkError::timeout);
    for (const int slave : {1, 2, 5}) {
        const auto outcome = master.execute(slave, read(20, 2));
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        EXPECT_EQ(outcome.words, (std::vector<std::uint16_t>{7, 8})) << "slave " << slave;
    }
}

// A fault scoped to one unit strikes that unit only; an unscoped one strikes all. Each
// unit counts its own requests for a TARGET#N fault.
TEST(IntegrationLine, ScopedFaultsStrikeTheirUnitOnly)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units({"--no-reply", "2:0", "--exception", "30=4", "--fault",
                                     "5:45=bad-crc", "--no-reply", "1:57#2"}));
    modbus_line::ModbusLink master(master_on(line));
    const struct {
        int slave;
        int first;
        LinkError error;
    } cases[] = {
        {2, 0, LinkError::timeout},    {1, 0, LinkError::none},       {5, 0, LinkError::none},
        {1, 30, LinkError::exception}, {2, 30, LinkError::exception}, {5, 30, LinkError::exception},
        {5, 45, LinkError::bad_crc},   {1, 45, LinkError::none},      {2, 45, LinkError::none},
        {1, 57, LinkError::none},      {2, 57, LinkError::none},      {1, 57, LinkError::timeout},
        {5, 57, LinkError::none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(master.execute(c.slave, read(c.first)).error, c.error) << "slave " << c.slave << " register " << c.first;
    }
}

namespace {

// The device id and the marker register of each 105-byte record of a history file.
std::vector<std::pair<std::uint32_t, std::uint16_t>> history_units(const std::string& bytes)
{
    std::vector<std::pair<std::uint32_t, std::uint16_t>> units;
    for (std::size_t at = 0; at + 105 <= bytes.size(); at += 105) {
        std::uint32_t id = 0;
        std::uint16_t marker = 0;
        std::memcpy(&id, bytes.data() + at, 4);
        std::memcpy(&marker, bytes.data() + at + 4 + 2 * marker_register, 2);
        units.emplace_back(id, marker);
    }
    return units;
}

std::vector<std::string> first_words(const std::string& out)
{
    std::vector<std::string> words;
    for (const std::string& line : lines_of(out)) words.push_back(line.substr(0, line.find(' ')));
    return words;
}

}  // namespace

// The tool polls the units of --slave in turn, each poll line led by its address, and each
// unit's records are its own: its device id and its own marker.
TEST(IntegrationLine, ToolPollsEachUnitInTurn)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    TempDir dir;
    SimulatorOnPty line(three_units());
    const auto end = run_tool({"--rtu", line.host_device(), "--slave", "1,2,5", "--device-id", "100",
                               "--history", dir.file("history"), "poll", "--cycles", "2", "--interval", "0"});
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_EQ(first_words(end.out), (std::vector<std::string>{"1", "2", "5", "1", "2", "5"})) << end.out;
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> own{{100, 101}, {101, 102}, {102, 105}};
    auto twice = own;
    twice.insert(twice.end(), own.begin(), own.end());
    EXPECT_EQ(history_units(read_file(dir.file("history"))), twice);
}

// A muted unit fails its own cycles only: the others complete every cycle with their own
// records, and the tool ends with the link status.
TEST(IntegrationLine, MutedUnitLeavesTheOthersIntact)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    TempDir dir;
    SimulatorOnPty line(three_units({"--no-reply", "2:0"}));
    const auto end = run_tool({"--rtu", line.host_device(), "--slave", "1,2,5", "--device-id", "100",
                               "--timeout", "200", "--history", dir.file("history"), "poll",
                               "--cycles", "2", "--interval", "0"});
    EXPECT_EQ(end.status, 3) << end.out << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 6u) << end.out;
    for (const std::size_t i : {1u, 4u})
        EXPECT_TRUE(contains(lines[i], "  FAILED after ") && contains(lines[i], "no reply to the read of 19 registers from 0"))
            << lines[i];
    for (const std::size_t i : {0u, 2u, 3u, 5u}) EXPECT_TRUE(contains(lines[i], "  alarms: none")) << lines[i];
    EXPECT_EQ(history_units(read_file(dir.file("history"))),
              (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{100, 101}, {102, 105}, {100, 101}, {102, 105}}));
}

// The quiet line after a failure belongs to the line: a unit that answers late (past the
// timeout) costs its own cycle only when --settle outlasts its answer, which the next
// unit's request then never meets. Without a settle time the late answer spoils the next
// unit's cycle too. The answer comes 200 ms after the timeout, so that the next request
// meets it unless the tool is 200 ms late sending it, and 800 ms before the settle's end.
TEST(IntegrationLine, FailureSettlesTheLineBeforeTheNextUnit)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units({"--delay", "2:0=600"}));
    auto poll = [&](const char* settle) {
        return run_tool({"--rtu", line.host_device(), "--slave", "1,2,5", "--timeout", "400",
                         "--settle", settle, "poll", "--cycles", "1"});
    };
    const auto settled = poll("1000");
    EXPECT_EQ(settled.status, 3) << settled.out << settled.err;
    const auto lines = lines_of(settled.out);
    ASSERT_EQ(lines.size(), 3u) << settled.out;
    EXPECT_TRUE(contains(lines[0], "  alarms: none")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "  FAILED after ")) << lines[1];
    EXPECT_TRUE(contains(lines[2], "  alarms: none")) << lines[2];

    const auto unsettled = poll("0");
    const auto spoilt = lines_of(unsettled.out);
    ASSERT_EQ(spoilt.size(), 3u) << unsettled.out;
    EXPECT_TRUE(contains(spoilt[1], "  FAILED after ")) << spoilt[1];
    EXPECT_TRUE(contains(spoilt[2], "  FAILED after ")) << spoilt[2];
}

namespace {

// The milliseconds a poll line gives its cycle: "... cycle N  D ms ..." or "... cycle N
// FAILED after D ms: ...".
double cycle_ms(const std::string& line)
{
    const std::string failed = "FAILED after ";
    std::size_t at = line.find(failed);
    if (at != std::string::npos) {
        at += failed.size();
    } else {
        at = line.find("  cycle ");
        at = line.find("  ", at + 8) + 2;
    }
    return std::stod(line.substr(at, line.find(" ms", at) - at));
}

}  // namespace

// The settle after a failure is the failed cycle's own: a silent unit's cycle takes the
// timeout and the settle, and the next unit's cycle is that unit's exchange alone, about
// as long as the first unit's (the paced line takes about 222 ms for one). A settle
// carried into the next cycle would add all of its second; half of it is room for a
// loaded machine, nine times what a sanitizer build beside the suite added (53 ms).
TEST(IntegrationLine, SettleIsTheFailedCyclesOwn)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    constexpr int timeout_ms = 200;
    constexpr int settle_ms = 1000;
    SimulatorOnPty line(three_units({"--no-reply", "2:0"}));
    const auto end = run_tool({"--rtu", line.host_device(), "--slave", "1,2,5", "--timeout",
                               std::to_string(timeout_ms), "--settle", std::to_string(settle_ms), "poll",
                               "--cycles", "1"});
    EXPECT_EQ(end.status, 3) << end.out << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 3u) << end.out;
    EXPECT_GE(cycle_ms(lines[1]), timeout_ms + settle_ms) << lines[1];
    EXPECT_LT(cycle_ms(lines[2]), cycle_ms(lines[0]) + settle_ms / 2) << lines[0] << '\n' << lines[2];
}

// A write through one unit's device changes that unit's registers only; a command for one
// unit refuses a list.
TEST(IntegrationLine, WriteReachesTheNamedUnitOnly)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units());
    const auto write = run_tool({"--rtu", line.host_device(), "--slave", "2", "write", "20", "7"});
    EXPECT_EQ(write.status, 0) << write.out << write.err;
    EXPECT_TRUE(contains(write.out, "read back: 20=7")) << write.out;
    modbus_line::ModbusLink master(master_on(line));
    for (const int slave : {1, 2, 5}) {
        const auto outcome = master.execute(slave, read(20));
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        EXPECT_EQ(outcome.words[0], slave == 2 ? 7 : 0) << "slave " << slave;
    }
    const auto refused = run_tool({"--rtu", line.host_device(), "--slave", "1,2", "write", "20", "7"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "hr31vnt-host: write acts on one unit: give --slave one address "
                           "(hr31vnt-host --help shows the usage)\n");
}

// The scan lists exactly the addresses served, each with its values from a real read,
// and says when it found none.
TEST(IntegrationLine, ScanFindsExactlyTheUnitsServed)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line(three_units({"--set", "3=251"}));
    const auto found = run_tool({"--rtu", line.host_device(), "scan", "--slaves", "1-8"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "1  9600 8N1  开关机=开机  回风温度测量值=25.1\n"
                         "2  9600 8N1  开关机=开机  回风温度测量值=25.1\n"
                         "5  9600 8N1  开关机=开机  回风温度测量值=25.1\n");
    EXPECT_TRUE(contains(found.err, "scanned 8 addresses at 9600 8N1 in ")) << found.err;
    const auto none = run_tool({"--rtu", line.host_device(), "scan", "--slaves", "3,4,6-9"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(contains(none.err, "0 units found")) << none.err;
}

// A unit that answers after the scan's timeout is not found, and its late answer, which
// meets the next address's probe, hides no unit: that address is probed again.
TEST(IntegrationLine, ScanLateNeighbourHidesNoUnit)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line({"--slaves", "1-3", "--pace", "--static", "--delay", "2:0=130", "--set", "3=251"});
    const auto found = run_tool({"--rtu", line.host_device(), "scan", "--slaves", "1-4", "--timeout", "100"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "1  9600 8N1  开关机=开机  回风温度测量值=25.1\n"
                         "3  9600 8N1  开关机=开机  回风温度测量值=25.1\n");
}

// On a line that garbles frames sent at other settings, as a real UART does, the scan
// finds exactly the units served, only at the baud rate, parity and stop bits they use:
// each of the three is tried wrong, and the units still answer after garbled frames.
TEST(IntegrationLine, ScanFindsTheUnitsOnlyAtTheirLineSettings)
{
    SimulatorOnOwnPty line({"--slaves", "1,3", "--baud", "19200", "--parity", "E", "--static",
                            "--set", "3=251"});
    const auto found = run_tool({"--rtu", line.host_device(), "scan", "--slaves", "1-3", "--bauds",
                                 "9600,19200", "--parities", "N,E,O", "--stop-bits", "1,2"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, "1  19200 8E1  开关机=开机  回风温度测量值=25.1\n"
                         "3  19200 8E1  开关机=开机  回风温度测量值=25.1\n");
    EXPECT_TRUE(contains(found.err, "2 units found")) << found.err;
}

// Two lines, each with its own units, polled by two tools at the same time.
TEST(IntegrationLine, TwoLinesSideBySide)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty first(three_units());
    SimulatorOnPty second({"--slaves", "7", "--pace", "--static", "--set", "11=107"});
    subprocess::ProcessOptions captured;
    captured.capture_stdout = true;
    captured.capture_stderr = true;
    auto tool = [&](const SimulatorOnPty& line, const std::string& slaves) {
        return subprocess::ChildProcess(our_program({HR31VNT_HOST_TOOL, "--rtu", line.host_device(), "--slave",
                                                  slaves, "poll", "--cycles", "3", "--interval", "0"}),
                                     captured);
    };
    auto one = tool(first, "1,2,5");
    auto two = tool(second, "7");
    const auto end_one = one.finish(60000ms);
    const auto end_two = two.finish(60000ms);
    EXPECT_EQ(end_one.status, 0) << end_one.err;
    EXPECT_EQ(end_two.status, 0) << end_two.err;
    EXPECT_EQ(first_words(end_one.out), (std::vector<std::string>{"1", "2", "5", "1", "2", "5", "1", "2", "5"}));
    EXPECT_EQ(first_words(end_two.out), (std::vector<std::string>{"7", "7", "7"}));
}

// Lines as they are in the field, played by the simulator against the tool and the
// gateway: units that need a pause, adapters that hear themselves, RTU frames over TCP,
// lost replies and busy units, dead units backed off, every TCP unit id, RS-485 on a
// device that cannot, and links that fail without spinning.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cycle_marks.h"
#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "gateway_process.h"
#include "loopback_port.h"
#include "peers.h"
#include "processes.h"
#include "rs485_probe.h"

using namespace fixtures;
using namespace testing_support;

namespace {

std::vector<std::string> poll_args(std::vector<std::string> link, std::vector<std::string> more,
                                   int cycles)
{
    link.insert(link.end(), more.begin(), more.end());
    for (const char* a : {"poll", "--interval", "0", "--cycles"}) link.push_back(a);
    link.push_back(std::to_string(cycles));
    return link;
}

// hr31vnt-sim's options for units 1 and 2, unit 2 silent in its first `cycles` cycles.
std::vector<std::string> unit_2_silent_at_first(int cycles)
{
    std::vector<std::string> options{"--slaves", "1,2", "--static", "--no-reply", "2:all"};
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        options.push_back("--fault-cycle");
        options.push_back("2:" + std::to_string(cycle));
    }
    return options;
}

std::size_t count_of(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every line of the tool's poll output: FAILED with `reason`, or (empty reason) completed.
void expect_lines(const subprocess::ProcessEnd& end, std::size_t count, const std::string& reason)
{
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), count) << end.out << end.err;
    for (const std::string& line : lines) {
        if (reason.empty())
            EXPECT_TRUE(contains(line, "  alarms: ")) << line;
        else
            EXPECT_TRUE(contains(line, "  FAILED after ") && contains(line, reason)) << line;
    }
}

// Two cycles polled on `link`: each fails with `reason`; with `remedy` added, each completes.
void remedied_by(const std::vector<std::string>& link, const std::string& reason,
                 const std::vector<std::string>& remedy)
{
    const auto bare = run_tool(poll_args(link, {}, 2));
    EXPECT_EQ(bare.status, 3);
    expect_lines(bare, 2, reason);
    const auto remedied = run_tool(poll_args(link, remedy, 2));
    EXPECT_EQ(remedied.status, 0) << remedied.err;
    expect_lines(remedied, 2, "");
}

}  // namespace

// A unit that does not hear a request starting less than 100 ms after its own reply fails
// every cycle at the serial line's own pause (3.5 characters, 4 ms) and passes every one
// once the pause outlasts its turnaround. Both ways leave room for a loaded machine: the
// tool would have to send 100 ms late for the bare line to pass, and the unit note its
// reply's end 150 ms late for the pause to fail.
TEST(FieldLine, PauseLetsASlowUnitHear)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line({"--pace", "--static", "--turnaround", "100"});
    remedied_by({"--rtu", line.host_device(), "--timeout", "200"},
                "no reply to the read of 13 registers from 30", {"--pause", "250"});
}

// Over TCP a unit may not hear a request at once after the connection is made: the
// connect pause lets it, where the pause alone (after replies) does not.
TEST(FieldLine, ConnectPauseLetsAUnitHearAfterTheConnect)
{
    SimulatorOnTcp unit({"--static", "--turnaround", "50"});
    remedied_by({"--tcp", unit.address(), "--timeout", "200", "--pause", "60"},
                "no reply to the read of 19 registers from 0", {"--connect-pause", "60"});
}

// A unit's own pause, at the gateway: on a line of three units only unit 2 needs 100 ms
// after its reply; without its own pause_ms it never completes a cycle while the others
// complete theirs, with it all three do (the room for load as in PauseLetsASlowUnitHear).
TEST(FieldLine, UnitsOwnPauseOnALineOfThree)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line({"--slaves", "1,2,5", "--pace", "--static", "--turnaround", "2:100"});
    for (const bool own_pause : {false, true}) {
        SCOPED_TRACE(own_pause ? "unit 2 with pause_ms 250" : "no pause of its own");
        TempDir dir;
        GatewayUnderTest gateway(dir, R"("lines":[{"name":"bus","rtu":{"device":")" + line.host_device() +
                                          R"("},"timeout_ms":200,"poll_interval_ms":0,"offline_retry_s":0,"units":[)"
                                          R"({"name":"u1","slave":1},{"name":"u2","slave":2)" +
                                          std::string(own_pause ? R"(,"pause_ms":250)" : "") +
                                          R"(},{"name":"u5","slave":5}]}])");
        const auto completed = [&gateway](const char* unit) {
            return gateway.metric(std::string("hr31vnt_completed_cycles_total{unit=\"") + unit + "\"}");
        };
        ASSERT_TRUE(gateway.wait_for_units([&](const Json::Value&) {
            return completed("u1") >= 4 && completed("u5") >= 4 && (!own_pause || completed("u2") >= 4);
        }, 20000ms));
        EXPECT_EQ(completed("u2") > 0, own_pause);
        EXPECT_EQ(gateway.metric(R"(hr31vnt_failed_cycles_total{reason="timeout",unit="u1"})") > 0, false);
    }
}

// An adapter that hears itself: without --local-echo the tool takes the echo for the
// reply and every cycle fails; with it every cycle passes, and an echo that a collision
// changed fails its cycle with the bytes sent and heard.
TEST(FieldLine, LocalEchoIsReadAndChecked)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    {
        SimulatorOnPty line({"--pace", "--static", "--local-echo"});
        const auto deaf = run_tool(poll_args({"--rtu", line.host_device(), "--timeout", "200"}, {}, 2));
        EXPECT_EQ(deaf.status, 3);
        expect_lines(deaf, 2, "reply to the read of 19 registers from 0");
    }
    SimulatorOnPty line({"--pace", "--static", "--local-echo", "--fault", "30=collision", "--fault-cycle", "2"});
    const auto heard = run_tool(poll_args({"--rtu", line.host_device(), "--local-echo"}, {}, 3));
    EXPECT_EQ(heard.status, 3);
    const auto lines = lines_of(heard.out);
    ASSERT_EQ(lines.size(), 3u) << heard.out;
    EXPECT_TRUE(contains(lines[0], "  alarms: none")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "  FAILED after ") &&
                contains(lines[1], ": collision on the bus: the echo of the read of 13 registers from 30 "
                                   "came back as 01 03 00 1e ff 0d e4 09, not 01 03 00 1e 00 0d e4 09"))
        << lines[1];
    EXPECT_TRUE(contains(lines[2], "  alarms: none")) << lines[2];
}

// RTU frames over TCP, to the simulator as a serial device server: polling with the RTU
// reply checks (a bad CRC fails its cycle), and a scan that finds exactly the units served.
TEST(FieldLine, RtuOverTcpPollsAndScans)
{
    SimulatorOnTcp server({"--slaves", "1,3", "--static", "--fault", "3:45=bad-crc", "--fault-cycle", "3:1"},
                          "--rtu-over-tcp");
    const auto polled = run_tool(poll_args({"--rtu-over-tcp", server.address(), "--slave", "1,3"}, {}, 2));
    EXPECT_EQ(polled.status, 3);
    const auto lines = lines_of(polled.out);
    ASSERT_EQ(lines.size(), 4u) << polled.out;
    EXPECT_TRUE(contains(lines[0], "  wire 159 B, min 202.1 ms (9600 8N1)  ")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "FAILED after ") &&
                contains(lines[1], "garbled reply to the read of 8 registers from 45: Invalid CRC"))
        << lines[1];
    EXPECT_TRUE(contains(lines[2], "  alarms: none")) << lines[2];
    EXPECT_TRUE(contains(lines[3], "  alarms: none")) << lines[3];

    const auto scanned = run_tool({"--rtu-over-tcp", server.address(), "scan", "--slaves", "1-5"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out, "1  RTU over TCP " + server.address() + "  开关机=开机  回风温度测量值=25.2\n"
                           "3  RTU over TCP " + server.address() + "  开关机=开机  回风温度测量值=25.2\n");
}

// A device server that goes away breaks the connection: the cycle fails, and once the
// server is back the link connects again by itself and the cycles complete.
TEST(FieldLine, RtuOverTcpConnectsAgainAfterTheServerWentAway)
{
    const std::string address = "127.0.0.1:" + std::to_string(subprocess::free_loopback_port());
    const auto start_server = [&address] {
        return start_simulator({"--rtu-over-tcp", address}, {"--static"}, "ready ").first;
    };
    subprocess::ChildProcess server = start_server();
    subprocess::ProcessOptions captured;
    captured.capture_stdout = true;
    captured.capture_stderr = true;
    subprocess::ChildProcess tool(our_program({HR31VNT_HOST_TOOL, "--rtu-over-tcp", address, "--timeout", "200",
                                               "poll", "--interval", "0.3", "--cycles", "6"}),
                                  captured);
    const auto first = tool.read_line(10000ms);
    ASSERT_TRUE(first && contains(*first, "  alarms: none")) << first.value_or("");
    server.stop();
    const auto broken = tool.read_line(10000ms);
    ASSERT_TRUE(broken && contains(*broken, "  FAILED after ")) << broken.value_or("");
    server = start_server();
    const auto end = tool.finish(20000ms);
    EXPECT_EQ(end.status, 3) << end.err;
    const auto rest = lines_of(end.out);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(contains(rest.back(), "  alarms: none")) << end.out;
}

// A scan over Modbus TCP reads a gateway's exception 0x0B as no unit there: it finds the
// units served and no other.
TEST(FieldLine, ScanOverTcpFindsTheUnitsBehindAGateway)
{
    SimulatorOnTcp gateway({"--slaves", "1,3", "--static"});
    const auto scanned = run_tool({"--tcp", gateway.address(), "scan", "--slaves", "1-5"});
    EXPECT_EQ(scanned.status, 0) << scanned.err;
    EXPECT_EQ(scanned.out, "1  TCP " + gateway.address() + "  开关机=开机  回风温度测量值=25.2\n"
                           "3  TCP " + gateway.address() + "  开关机=开机  回风温度测量值=25.2\n");
}

// A read whose reply is lost once a cycle, or that a busy unit refuses once a cycle, fails
// every cycle without retries; with one retry none fails, the poll line counts it, and
// every record is whole: all its words from one cycle of the unit.
TEST(FieldLine, RetriesMakeWholeCyclesOfLostReplies)
{
    const struct {
        const char* name;
        std::vector<std::string> fault;
        const char* reason;
    } cases[] = {
        {"lost reply", {"--drop", "30=1"}, "no reply to the read of 13 registers from 30"},
        {"busy unit", {"--busy", "45=1"}, "the unit refused the read of 8 registers from 45: Slave device or server is busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--static", "--mark-cycles"};
        options.insert(options.end(), c.fault.begin(), c.fault.end());
        SimulatorOnTcp unit(options);
        const std::vector<std::string> link{"--tcp", unit.address(), "--timeout", "200"};
        const auto bare = run_tool(poll_args(link, {}, 2));
        EXPECT_EQ(bare.status, 3);
        expect_lines(bare, 2, c.reason);

        TempDir dir;
        const auto retried = run_tool(poll_args(link, {"--retries", "1", "--history", dir.file("history")}, 3));
        EXPECT_EQ(retried.status, 0) << retried.out << retried.err;
        expect_lines(retried, 3, "");
        for (const std::string& line : lines_of(retried.out))
            EXPECT_TRUE(contains(line, " ms (1 retried)  wire ")) << line;
        EXPECT_EQ(cycles_of(read_file(dir.file("history"))), (std::vector<int>{3, 4, 5}));
    }
}

// A write whose echo is lost is never sent again, whatever --retries says: the unit's own
// log shows it once, and its verdict says that no answer came.
TEST(FieldLine, WriteIsNeverSentTwice)
{
    subprocess::ProcessOptions logged;
    logged.capture_stderr = true;
    SimulatorOnTcp unit({"--static", "--verbose", "--no-reply", "fc6"}, "--tcp", logged);
    const auto end = run_tool({"--tcp", unit.address(), "--timeout", "200", "--retries", "3", "write", "20", "7"});
    EXPECT_EQ(end.status, 1) << end.out << end.err;
    EXPECT_EQ(lines_of(end.out).at(0),
              "no answer: register 20 := 7; no reply to the write to register 20: Connection timed out "
              "(control result -1)");
    const auto log = unit.stop();
    EXPECT_EQ(count_of(log.err, ": write to register 20\n"), 1u) << log.err;
}

// A dead unit on a gateway's line goes offline after 3 failed cycles with one log line,
// is asked again only after a wait that doubles (1 s, then 2 s), so that it costs the
// line one timeout a wait, and comes back with one line once it answers, while the unit
// beside it completes its cycles all along.
TEST(FieldLine, DeadUnitIsBackedOff)
{
    SimulatorOnTcp sim(unit_2_silent_at_first(5));
    TempDir dir;
    GatewayUnderTest gateway(dir, R"("lines":[{"name":"sim","tcp":")" + sim.address() +
                                      R"(","timeout_ms":200,"poll_interval_ms":0,"offline_retry_s":2,)"
                                      R"("units":[{"name":"u1","slave":1},{"name":"u2","slave":2}]}])");
    const auto state_of = [&gateway](const char* unit) {
        return gateway.get_json(std::string("/api/units/") + unit)["state"].asString();
    };
    const auto unit_state = [](const Json::Value& units, int index) { return units[index]["state"].asString(); };
    const auto went_offline = std::chrono::steady_clock::now();
    ASSERT_TRUE(gateway.wait_for_units([&](const Json::Value& u) { return unit_state(u, 1) == "offline"; }));
    EXPECT_EQ(gateway.metric(R"(hr31vnt_unit_online{line="sim",unit="u2"})"), 0);
    EXPECT_EQ(gateway.metric(R"(hr31vnt_failed_cycles_total{reason="timeout",unit="u2"})"), 3);
    ASSERT_TRUE(gateway.wait_for_units([&](const Json::Value& u) { return unit_state(u, 1) == "online"; }, 15000ms));
    const auto back = std::chrono::steady_clock::now();
    // Offline for the waits of 1, 2 and 2 seconds, asked twice in vain in between.
    EXPECT_GE(back - went_offline, 4500ms);
    EXPECT_EQ(gateway.metric(R"(hr31vnt_failed_cycles_total{reason="timeout",unit="u2"})"), 5);
    EXPECT_GT(gateway.metric(R"(hr31vnt_completed_cycles_total{unit="u1"})"), 100);
    EXPECT_EQ(state_of("u1"), "online");

    const auto end = gateway.stop();
    EXPECT_EQ(count_of(end.err, "unit u2 (sim, slave 2): "), 2u) << end.err;
    EXPECT_EQ(count_of(end.err, "unit u2 (sim, slave 2): offline after 3 failed cycles: no reply to the read "
                                "of 19 registers from 0: Connection timed out\n"), 1u) << end.err;
    EXPECT_EQ(count_of(end.err, "unit u2 (sim, slave 2): online again\n"), 1u) << end.err;
    EXPECT_EQ(count_of(end.err, "unit u1 (sim, slave 1): online\n"), 1u) << end.err;
}

// The tool shows the same: the failed cycle that makes the unit offline says when it is
// asked again, rounds go on without it, and one line on standard error tells each change.
TEST(FieldLine, ToolShowsTheOfflineUnit)
{
    SimulatorOnTcp sim(unit_2_silent_at_first(3));
    TempDir dir;
    const auto end = run_tool({"--tcp", sim.address(), "--slave", "1,2", "--timeout", "100", "--log",
                               dir.file("log"), "poll", "--interval", "0.2", "--cycles", "12"});
    EXPECT_EQ(end.status, 3);
    const auto lines = lines_of(end.out);
    std::vector<std::string> unit_2;
    for (const std::string& line : lines)
        if (line.rfind("2  ", 0) == 0) unit_2.push_back(line);
    ASSERT_GE(unit_2.size(), 4u) << end.out;
    EXPECT_FALSE(contains(unit_2[1], "; offline")) << unit_2[1];
    EXPECT_TRUE(contains(unit_2[2], "; offline, asked again in 1.0 s")) << unit_2[2];
    EXPECT_TRUE(contains(unit_2[3], "  alarms: none")) << unit_2[3];
    EXPECT_LT(unit_2.size(), 12u) << end.out;  // left out of some rounds
    EXPECT_EQ(end.err, "hr31vnt-host: unit 2 offline after 3 failed cycles: no reply to the read of 19 "
                       "registers from 0: Connection timed out\nhr31vnt-host: unit 2 online again\n");
}

// Unit ids 0 and 255 over TCP: the tool polls a device addressed by its IP address with
// either, and the gateway takes them in its configuration.
TEST(FieldLine, EveryTcpUnitId)
{
    SimulatorOnTcp unit({"--static"});
    for (const char* id : {"0", "255"}) {
        SCOPED_TRACE(id);
        const auto end = run_tool({"--tcp", unit.address(), "--slave", id, "poll", "--cycles", "1"});
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        EXPECT_EQ(lines_of(end.out).at(0).rfind(std::string(id) + "  ", 0), 0u) << end.out;
    }
    TempDir dir;
    GatewayUnderTest gateway(dir, R"("lines":[{"tcp":")" + unit.address() +
                                      R"(","poll_interval_ms":0,"units":[{"name":"by-ip","slave":255}]}])");
    EXPECT_TRUE(gateway.wait_for_units([](const Json::Value& u) { return u[0]["state"].asString() == "online"; }));
}

// RS-485 direction control on a device that cannot do it (a pty) is refused at start, in
// one line naming the device and the system's reason: the tool ends with status 2, the
// gateway with 1.
TEST(FieldLine, Rs485RefusedOnAPty)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line({"--static"});
    TempDir dir;
    const struct {
        const char* mode;
        modbus_line::Rs485::Mode code;
        const char* what;
    } modes[] = {{"kernel", modbus_line::Rs485::Mode::kernel, "let the kernel switch the RS-485 direction"},
                 {"rts", modbus_line::Rs485::Mode::rts, "switch the RS-485 direction by RTS"}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        const std::string refusal = std::string("cannot ") + m.what + " on " + line.host_device() + ": " +
                                    rs485_refusal_reason(line.host_device(), m.code);
        const auto tool = run_tool({"--rtu", line.host_device(), "--rs485", m.mode, "--log", dir.file("log"),
                                    "poll", "--cycles", "1"});
        EXPECT_EQ(tool.status, 2);
        EXPECT_EQ(tool.out, "");
        EXPECT_EQ(tool.err, "hr31vnt-host: " + refusal + "\n");

        write_file(dir.file("gateway.json"), R"({"listen":"127.0.0.1:0","lines":[{"name":"bus","rtu":{"device":")" +
                                                 line.host_device() + R"("},"rs485":{"mode":")" + m.mode +
                                                 R"("},"units":[{"name":"u","slave":1}]}]})");
        const auto gateway = run(our_program({HR31VNT_GATEWAY, "--config", dir.file("gateway.json")}));
        EXPECT_EQ(gateway.status, 1);
        EXPECT_EQ(gateway.out, "");
        EXPECT_EQ(count_of(gateway.err, "bus: " + refusal + "\n"), 1u) << gateway.err;
    }
}

namespace {

// A TCP peer that takes every connection and resets it at once, counting them.
class ResettingPeer {
public:
    ResettingPeer()
    {
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(listener_.fd(), nullptr, nullptr);
                if (client < 0) return;  // shut down
                const linger reset{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(client);
                ++accepted_;
            }
        });
    }
    ~ResettingPeer()
    {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
    int accepted() const { return accepted_; }

private:
    testing_support::LoopbackPort listener_{64};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

const char reconnects[] = R"(hr31vnt_reconnects_total{unit="u"})";

// A line polled back to back, with no settle of its own and never backed off: only the
// wait before a link is made again keeps it from spinning.
std::string spinning_line(const std::string& transport_key)
{
    return R"("lines":[{"name":"failing",)" + transport_key +
           R"(,"settle_ms":0,"poll_interval_ms":0,"offline_retry_s":0,"units":[{"name":"u","slave":1}]}])";
}

}  // namespace

// A serial device pulled out while polled back to back is opened again at most every
// 100 ms (the least wait, the settle being 0), each attempt counted in /metrics.
TEST(FieldLine, UnpluggedDeviceIsNotOpenedInALoop)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty line({"--static"});
    TempDir dir;
    GatewayUnderTest gateway(dir, spinning_line(R"("rtu":{"device":")" + line.host_device() + R"("})"));
    ASSERT_TRUE(gateway.wait_for_units([](const Json::Value& u) { return u[0]["link"].asString() == "up"; }));
    line.unplug();
    ASSERT_TRUE(gateway.wait_for_units([](const Json::Value& u) { return u[0]["link"].asString() == "down"; }));
    // The window runs from before the first scrape to after the second: a scrape itself
    // takes its time on a slow machine (or under an emulator).
    const auto start = std::chrono::steady_clock::now();
    const double before = gateway.metric(reconnects);
    std::this_thread::sleep_for(2000ms);
    const double attempts = gateway.metric(reconnects) - before;
    const auto window = std::chrono::steady_clock::now() - start;
    EXPECT_GE(attempts, 8) << "too few attempts to open the device again";
    EXPECT_LE(attempts, window / 100ms + 1) << "more than one attempt per 100 ms";
}

// A TCP peer that resets every connection is connected to again at most every 100 ms,
// and /metrics counts every attempt that reached it.
TEST(FieldLine, ResettingPeerIsNotConnectedToInALoop)
{
    ResettingPeer peer;
    TempDir dir;
    GatewayUnderTest gateway(dir, spinning_line(R"("tcp":")" + peer.address() + R"(")"));
    // From the line's first connection on.
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         peer.accepted() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    const auto start = std::chrono::steady_clock::now();
    const int first = peer.accepted();
    std::this_thread::sleep_for(2000ms);
    const int accepted = peer.accepted() - first;
    const auto window = std::chrono::steady_clock::now() - start;
    EXPECT_GE(accepted, 8);
    EXPECT_LE(accepted, window / 100ms + 1) << "more than one connection per 100 ms";
    // Every connection but the first is an attempt to connect again: the count lies
    // between the connections before the scrape and those after it (a scrape takes its
    // time under an emulator, and the line goes on meanwhile).
    const int before_scrape = peer.accepted();
    const double counted = gateway.metric(reconnects);
    const int after_scrape = peer.accepted();
    EXPECT_GE(counted, before_scrape - 1 - 2);
    EXPECT_LE(counted, after_scrape - 1 + 2);
}

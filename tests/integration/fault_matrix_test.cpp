// The ways real lines answer wrongly, each against the tool, the plug-in and the
// simulated unit, over a paced 9600-baud pseudo-terminal pair and over TCP, with cycles
// back to back: the broken cycle fails with its reason and leaves no record, every
// record handed over comes from one cycle, and the next cycle is good. Each write fault
// is also sent to the gateway over TCP, which must give the tool's verdict.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cycle_marks.h"
#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/simulator.h"
#include "gateway_process.h"
#include "peers.h"
#include "processes.h"

using namespace fixtures;
using namespace testing_support;

namespace {

constexpr int broken_cycle = 2;
constexpr int cycles = 4;

enum class Transport { rtu, tcp };

// The unit on its line, started with `options`, and the tool's link options for it.
class UnitOnLine {
public:
    UnitOnLine(Transport transport, std::vector<std::string> options)
    {
        if (transport == Transport::tcp) {
            tcp_.emplace(options);
            link_ = {"--tcp", tcp_->address()};
        } else {
            options.push_back("--pace");
            pty_.emplace(options);
            link_ = {"--rtu", pty_->host_device()};
        }
    }
    const std::vector<std::string>& link() const { return link_; }

private:
    std::optional<SimulatorOnTcp> tcp_;
    std::optional<SimulatorOnPty> pty_;
    std::vector<std::string> link_;
};

const char* name_of(Transport t) { return t == Transport::rtu ? "Rtu" : "Tcp"; }

struct PollFault {
    const char* name;
    std::vector<std::string> fault;  // hr31vnt-sim options, for cycle 2 only
    const char* rtu;                 // the reason on the FAILED line; nullptr: not on RTU
    const char* tcp;                 // the same over TCP
};

// The read each fault hits varies, so that every block is hit by some. A late reply
// comes 150 ms after the 300 ms timeout.
const PollFault poll_faults[] = {
    {"LateReplyToTheStatus", {"--delay", "0=450"},
     "no reply to the read of 19 registers from 0: Connection timed out",
     "no reply to the read of 19 registers from 0: Connection timed out"},
    {"LateReplyToTheAlarmClear", {"--delay", "64=450"},
     "no reply to the read of 1 registers from 64: Connection timed out",
     "no reply to the read of 1 registers from 64: Connection timed out"},
    {"StaleReply", {"--fault", "30=stale"},
     "wrong reply to the read of 13 registers from 30: the unit answered with 38 bytes of "
     "registers, not 26",
     "wrong reply to the read of 13 registers from 30: the unit answered transaction 6, not 7"},
    {"GarbageBeforeTheFrame", {"--fault", "45=garbage"},
     "wrong reply to the read of 8 registers from 45: unit 85 answered, not 1",
     "wrong reply to the read of 8 registers from 45: the unit answered transaction 21930, not 8"},
    {"ByteCountTooSmall", {"--fault", "57=short-count"},
     "wrong reply to the read of 6 registers from 57: the unit answered with 10 bytes of "
     "registers, not 12",
     "wrong reply to the read of 6 registers from 57: the unit answered with 10 bytes of "
     "registers, not 12"},
    {"ByteCountTooLarge", {"--fault", "30=long-count"},
     "wrong reply to the read of 13 registers from 30: the unit answered with 28 bytes of "
     "registers, not 26",
     "wrong reply to the read of 13 registers from 30: the unit answered with 28 bytes of "
     "registers, not 26"},
    {"ExtraByte", {"--fault", "64=extra-byte"},
     "garbled reply to the read of 1 registers from 64: Invalid CRC",
     "wrong reply to the read of 1 registers from 64: the unit's header announced 6 bytes, and "
     "5 followed"},
    {"GapInsideTheFrame", {"--fault", "0=gap"},
     "no reply to the read of 19 registers from 0: Connection timed out",
     "no reply to the read of 19 registers from 0: Connection timed out"},
    {"TruncatedReply", {"--fault", "45=truncate"},
     "no reply to the read of 8 registers from 45: Connection timed out",
     "no reply to the read of 8 registers from 45: Connection timed out"},
    {"WrongFunction", {"--fault", "57=wrong-function"},
     "wrong reply to the read of 6 registers from 57: the unit answered with function 4, not 3",
     "wrong reply to the read of 6 registers from 57: the unit answered with function 4, not 3"},
    {"WrongSlave", {"--fault", "30=wrong-unit"},
     "wrong reply to the read of 13 registers from 30: unit 2 answered, not 1",
     "wrong reply to the read of 13 registers from 30: unit 2 answered, not 1"},
    {"BadCrc", {"--fault", "64=bad-crc"},
     "garbled reply to the read of 1 registers from 64: Invalid CRC", nullptr},
    {"WrongTransactionId", {"--fault", "0=transaction-id"}, nullptr,
     "wrong reply to the read of 19 registers from 0: the unit answered transaction 7, not 6"},
    {"WrongProtocolId", {"--fault", "30=protocol-id"}, nullptr,
     "wrong reply to the read of 13 registers from 30: the unit answered with protocol 1, not 0"},
    {"WrongMbapLength", {"--fault", "45=mbap-length"}, nullptr,
     "wrong reply to the read of 8 registers from 45: the unit's header announced 20 bytes, "
     "and 19 followed"},
    {"NoReply", {"--no-reply", "45"},
     "no reply to the read of 8 registers from 45: Connection timed out",
     "no reply to the read of 8 registers from 45: Connection timed out"},
    {"Exception1", {"--exception", "0=1"},
     "the unit refused the read of 19 registers from 0: Illegal function",
     "the unit refused the read of 19 registers from 0: Illegal function"},
    {"Exception2", {"--exception", "30=2"}, nullptr,
     "the unit refused the read of 13 registers from 30: Illegal data address"},
    {"Exception3", {"--exception", "45=3"}, nullptr,
     "the unit refused the read of 8 registers from 45: Illegal data value"},
    {"Exception4", {"--exception", "57=4"}, nullptr,
     "the unit refused the read of 6 registers from 57: Slave device or server failure"},
    {"Exception5", {"--exception", "64=5"}, nullptr,
     "the unit refused the read of 1 registers from 64: Acknowledge"},
    {"Exception6", {"--exception", "0=6"},
     "the unit refused the read of 19 registers from 0: Slave device or server is busy",
     "the unit refused the read of 19 registers from 0: Slave device or server is busy"},
};

struct PollCase {
    const PollFault* fault;
    Transport transport;
};

void PrintTo(const PollCase& c, std::ostream* out) { *out << c.fault->name << name_of(c.transport); }

std::vector<PollCase> poll_cases()
{
    std::vector<PollCase> cases;
    for (const PollFault& f : poll_faults) {
        if (f.rtu != nullptr) cases.push_back({&f, Transport::rtu});
        if (f.tcp != nullptr) cases.push_back({&f, Transport::tcp});
    }
    return cases;
}

class PollFaults : public testing::TestWithParam<PollCase> {};

}  // namespace

// Polling back to back, a fault in cycle 2 fails that cycle alone, with its reason and
// on_error; the history holds the records of cycles 1, 3 and 4, each read whole in its
// own cycle.
TEST_P(PollFaults, BreakOnlyTheirCycle)
{
    const PollCase& c = GetParam();
    if (c.transport == Transport::rtu) REQUIRE_PEER(missing_program("socat", "socat"));
    TempDir dir;
    std::vector<std::string> options{"--static", "--mark-cycles", "--fault-cycle",
                                     std::to_string(broken_cycle)};
    options.insert(options.end(), c.fault->fault.begin(), c.fault->fault.end());
    const UnitOnLine unit(c.transport, options);
    std::vector<std::string> args = unit.link();
    args.insert(args.end(), {"--timeout", "300", "--history", dir.file("history"), "poll",
                             "--cycles", std::to_string(cycles), "--interval", "0"});
    const auto end = run_tool(args);

    EXPECT_EQ(end.status, 3);
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(cycles)) << end.out;
    for (int n = 1; n <= cycles; ++n) {
        const std::string& line = lines[static_cast<std::size_t>(n - 1)];
        if (n == broken_cycle) {
            EXPECT_TRUE(contains(line, "  cycle 2  FAILED after ")) << line;
            EXPECT_TRUE(contains(line, c.transport == Transport::rtu ? c.fault->rtu : c.fault->tcp))
                << line;
        } else {
            EXPECT_TRUE(contains(line, "  alarms: ")) << line;
        }
    }
    EXPECT_TRUE(contains(end.err, "SPModbus get error\n")) << end.err;
    EXPECT_EQ(cycles_of(read_file(dir.file("history"))), (std::vector<int>{1, 3, 4}));
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, PollFaults, testing::ValuesIn(poll_cases()),
    [](const testing::TestParamInfo<PollCase>& info) {
        return std::string(info.param.fault->name) + name_of(info.param.transport);
    });

namespace {

struct WriteFault {
    const char* name;
    std::vector<std::string> fault;
    std::vector<std::string> command;  // the tool's
    const char* kind;                  // the gateway's: POST /api/units/room-a/KIND
    const char* body;                  // with this body
    const char* verdict;
    const char* detail;  // the tool's first line after "VERDICT: ", and the gateway's detail
    bool rtu;
    bool tcp;
};

const WriteFault write_faults[] = {
    {"SingleEchoForAnotherRegister", {"--fault", "fc6=echo-address"}, {"power", "off"}, "power",
     R"({"on":false})", "mismatch",
     "register 0 := 0; wrong reply to the write to register 0: the unit answered for register 1, "
     "not 0 (control result -1)",
     true, true},
    {"SingleEchoWithAnotherValue", {"--fault", "fc6=echo-value"}, {"setpoint", "25"}, "setpoint",
     R"({"degrees":25})", "mismatch",
     "register 1 := 250; wrong reply to the write to register 1: the unit echoed the value 251, "
     "not 250 (control result -1)",
     true, true},
    {"MultipleEchoForAnotherRegister", {"--fault", "fc16=echo-address"}, {"write", "20", "7", "8"},
     "write", R"({"address":20,"values":[7,8]})", "mismatch",
     "registers 20 to 21 := 7 8; wrong reply to the write of 2 registers from 20: the unit "
     "answered for register 21, not 20 (control result -1)",
     true, true},
    {"MultipleEchoWithAnotherQuantity", {"--fault", "fc16=echo-quantity"},
     {"write", "20", "7", "8"}, "write", R"({"address":20,"values":[7,8]})", "mismatch",
     "registers 20 to 21 := 7 8; wrong reply to the write of 2 registers from 20: the unit "
     "answered for 3 registers, not 2 (control result -1)",
     true, true},
    {"EchoFromAnotherUnit", {"--fault", "writes=wrong-unit"}, {"power", "off"}, "power",
     R"({"on":false})", "no answer",
     "register 0 := 0; wrong reply to the write to register 0: unit 2 answered, not 1 (control "
     "result -1)",
     true, true},
    {"EchoOfAnotherTransaction", {"--fault", "writes=transaction-id"}, {"power", "off"}, "power",
     R"({"on":false})", "no answer",
     "register 0 := 0; wrong reply to the write to register 0: the unit answered transaction 2, "
     "not 1 (control result -1)",
     false, true},
    {"LateEcho", {"--delay", "writes=450"}, {"power", "off"}, "power", R"({"on":false})",
     "no answer",
     "register 0 := 0; no reply to the write to register 0: Connection timed out (control result "
     "-1)",
     true, true},
    {"ExceptionToTheWrite", {"--exception", "writes=4"}, {"power", "on"}, "power",
     R"({"on":true})", "exception",
     "register 0 := 1; the unit refused the write to register 0: Slave device or server failure "
     "(exception 4, control result -1)",
     true, true},
};

struct WriteCase {
    const WriteFault* fault;
    Transport transport;
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.fault->name << name_of(c.transport);
}

std::vector<WriteCase> write_cases(bool rtu_too)
{
    std::vector<WriteCase> cases;
    for (const WriteFault& f : write_faults) {
        if (f.rtu && rtu_too) cases.push_back({&f, Transport::rtu});
        if (f.tcp) cases.push_back({&f, Transport::tcp});
    }
    return cases;
}

std::string case_name(const testing::TestParamInfo<WriteCase>& info)
{
    return std::string(info.param.fault->name) + name_of(info.param.transport);
}

// The detail with the TCP transaction numbers taken out: the gateway's link has sent
// many requests before the write, the tool's none.
std::string without_transactions(const std::string& detail)
{
    return std::regex_replace(detail, std::regex("transaction [0-9]+, not [0-9]+"),
                              "transaction T, not T");
}

class WriteFaults : public testing::TestWithParam<WriteCase> {};
class GatewayWriteFaults : public testing::TestWithParam<WriteCase> {};

}  // namespace

// A write whose echo does not answer it is never confirmed: the tool's verdict says how
// it failed and names what the unit answered instead, it ends with status 1, and the
// cycle right after is good.
TEST_P(WriteFaults, AreNeverConfirmed)
{
    const WriteCase& c = GetParam();
    if (c.transport == Transport::rtu) REQUIRE_PEER(missing_program("socat", "socat"));
    std::vector<std::string> options{"--static"};
    options.insert(options.end(), c.fault->fault.begin(), c.fault->fault.end());
    const UnitOnLine unit(c.transport, options);
    std::vector<std::string> args = unit.link();
    args.insert(args.end(), {"--timeout", "300"});
    args.insert(args.end(), c.fault->command.begin(), c.fault->command.end());
    const auto end = run_tool(args);

    EXPECT_EQ(end.status, 1) << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 3u) << end.out;
    EXPECT_EQ(lines[0], std::string(c.fault->verdict) + ": " + c.fault->detail);
    EXPECT_TRUE(contains(lines[1], "  cycle 1  ")) << lines[1];
    EXPECT_TRUE(contains(lines[1], "  alarms: ")) << lines[1];
    EXPECT_TRUE(contains(end.err, "SPModbus get error\n")) << end.err;
}

INSTANTIATE_TEST_SUITE_P(Matrix, WriteFaults, testing::ValuesIn(write_cases(true)), case_name);

// The gateway gives the same write fault the tool's verdict and detail, over HTTP with
// the token, while it polls the unit all the time.
TEST_P(GatewayWriteFaults, GiveTheToolsVerdict)
{
    const WriteFault& f = *GetParam().fault;
    GatewayOptions options;
    options.simulator.insert(options.simulator.end(), f.fault.begin(), f.fault.end());
    options.timeout_ms = 300;
    GatewayOnSim gateway(options);
    ASSERT_TRUE(gateway.wait_for_records());
    const auto res = gateway.post(std::string("/api/units/room-a/") + f.kind, f.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const Json::Value answer = parse_json(res->body);
    EXPECT_EQ(answer["verdict"].asString(), f.verdict) << res->body;
    EXPECT_EQ(without_transactions(answer["detail"].asString()), without_transactions(f.detail));
}

INSTANTIATE_TEST_SUITE_P(Matrix, GatewayWriteFaults, testing::ValuesIn(write_cases(false)),
                         case_name);

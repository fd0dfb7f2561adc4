// The programs' command lines: help, version, and every refusal with its status and its
// one line, before anything is started or sent; each line setting read by the one parser
// of its kind and refused, when it breaks its rule, with one line naming the option, the
// rule and the text; the gateway's options read as the other tools read theirs; help
// texts that print the defaults the programs use.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "device/hr31vnt_data.h"
#include "fixtures/files.h"
#include "fixtures/programs.h"
#include "history_records.h"
#include "line_options.h"
#include "parsers.h"
#include "processes.h"
#include "modbus_line/line_settings.h"

using namespace fixtures;
using namespace testing_support;

// --help tells the usage on standard output, --version the version; a command line that
// cannot be used ends with status 2 and a reason of one line on standard error, before
// anything is started. Options come before the command or after it.
TEST(CommandLine, UsageAndHelp)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string text;  // the beginning of stdout for help, a part of stderr otherwise
    } cases[] = {
        {{"--help"}, 0, "usage: hr31vnt-host [options] COMMAND"},
        {{"poll", "--help"}, 0, "usage: hr31vnt-host [options] poll [--cycles N]"},
        {{"doc", "--help"}, 0, "usage: hr31vnt-host [options] doc [--pretty]"},
        {{"power", "--help"}, 0, "usage: hr31vnt-host [options] power on|off"},
        {{"--help", "setpoint"}, 0, "usage: hr31vnt-host [options] setpoint DEGREES"},
        {{"write", "--help"}, 0, "usage: hr31vnt-host [options] write ADDRESS VALUE..."},
        {{"ioctl", "--help"}, 0, "usage: hr31vnt-host [options] ioctl CODE"},
        {{"replay", "--help"}, 0, "usage: hr31vnt-host [options] replay FILE"},
        {{"scan", "--help"}, 0, "usage: hr31vnt-host [options] scan [--slaves LIST]"},
        {{"--version"}, 0, "hr31vnt-host " HR31VNT_VERSION "\n"},
        {{}, 2, "no command given"},
        {{"frob"}, 2, "unknown command \"frob\""},
        {{"poll", "--pretty"}, 2, "unknown option --pretty for poll"},
        {{"poll", "--cycles", "0"}, 2, "--cycles must be a whole number from 1"},
        {{"poll", "--cycles"}, 2, "--cycles needs a value"},
        {{"poll", "--baud", "5"}, 2, "--baud must be a whole number from 50"},
        {{"doc", "--pretty=yes"}, 2, "--pretty takes no value"},
        {{"poll", "--interval", "soon"}, 2, "--interval is a number of seconds"},
        {{"power", "up"}, 2, "power is on or off"},
        {{"setpoint", "warm"}, 2, "setpoint needs a number of degrees"},
        {{"setpoint", "70000"}, 2, "does not fit a register word"},
        {{"write", "5"}, 2, "usage: write ADDRESS VALUE"},
        {{"write", "5", "65536"}, 2, "VALUE must be a whole number from 0 to 65535"},
        {{"ioctl", "5", "--text", "a", "--hex", "00"}, 2, "give --text or --hex, not both"},
        {{"ioctl", "5", "--hex", "0g"}, 2, "--hex needs hex digits"},
        {{"--parity", "X", "poll"}, 2, "--parity must be N, E or O, not \"X\""},
        {{"--tcp", "host:0", "poll"}, 2, "--tcp PORT must be a whole number from 1"},
        {{"--slave", "0", "poll"}, 2, "--slave on a serial line is 1 to 247"},
        {{"--tcp", "host", "--sim-option", "--static", "poll"},
         2,
         "--sim-option is for the simulated unit"},
        {{"--config", "/nonexistent/config.json", "poll"}, 2, "cannot read the configuration"},
        {{"--plugin", "/nonexistent/hr31vnt.so", "poll"}, 2, "cannot load the plug-in"},
        {{"--history", "/nonexistent/dir/history", "poll"}, 2, "cannot open the history file"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + ' ';
        SCOPED_TRACE(shown);
        const auto end = run_tool(c.args);
        EXPECT_EQ(end.status, c.status) << end.err;
        if (c.status == 0) {
            EXPECT_EQ(end.out.rfind(c.text, 0), 0u) << end.out;
        } else {
            EXPECT_EQ(end.out, "");
            EXPECT_TRUE(contains(end.err, c.text)) << end.err;
            EXPECT_EQ(lines_of(end.err).size(), 1u) << end.err;
        }
    }
}

// The simulator refuses what it cannot carry out, naming it on one line; it tells its
// usage and its version.
TEST(CommandLine, SimulatorUsage)
{
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--tcp", "127.0.0.1:0", "--alarm", "回风高温"}, "no alarm is named \"回风高温\""},
        {{"--tcp", "127.0.0.1:0", "--no-reply", "44"},
         "(0, 30, 45, 57, 64, reads, fc6, fc16, writes, all)"},
        {{"--tcp", "127.0.0.1:0", "--set", "128=1"},
         "--set REG must be a whole number from 0 to 127"},
        {{"--static"}, "give --tcp, --rtu, --pty or --rtu-over-tcp"},
        {{"--tcp", "127.0.0.1:0", "--local-echo"}, "--local-echo is for RTU frames, not --tcp"},
        {{"--tcp", "127.0.0.1:0", "--busy", "30"}, "--busy must have the form A=B, not \"30\""},
        {{"--tcp", "127.0.0.1:0", "--drop", "30=0"}, "--drop N must be a whole number from 1 to 1073741824"},
        {{"--tcp", "127.0.0.1:0", "--turnaround", "x"}, "--turnaround must be a whole number from 0 to 600000"},
        {{"--pty", "--baud", "10000"}, "--pty takes a standard --baud"},
        {{"--tcp", "127.0.0.1:0", "--pace=1"}, "--pace takes no value"},
        {{"--tcp", "127.0.0.1:0", "--slaves", "1,2", "--static=3"}, "address 3 is not served"},
        {{"--tcp", "127.0.0.1:0", "stray"}, "unexpected argument \"stray\""},
        {{"--tcp", "127.0.0.1:0", "--request-log", "/nonexistent/dir/requests"},
         "cannot open the request log /nonexistent/dir/requests: No such file or directory"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{HR31VNT_SIMULATOR};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto end = run(our_program(argv));
        EXPECT_EQ(end.status, 2) << c.text;
        EXPECT_TRUE(contains(end.err, c.text)) << end.err;
        EXPECT_EQ(lines_of(end.err).size(), 1u) << end.err;
    }
    const auto help = run(our_program({HR31VNT_SIMULATOR, "--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: hr31vnt-sim", 0), 0u);
    const auto version = run(our_program({HR31VNT_SIMULATOR, "--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "hr31vnt-sim " HR31VNT_VERSION "\n");
}

// What the tool reads itself (the records to replay, the configuration) is refused with
// one line on standard error and status 2 when it cannot be used, before anything is
// sent to the unit or written to the history; an empty history replays as 0 records.
TEST(CommandLine, ToolInputThatCannotBeUsed)
{
    TempDir dir;
    write_file(dir.file("empty"), "");
    struct Case {
        std::string config;  // the configuration's text; empty: none given
        std::vector<std::string> command;
        std::string error;
    } cases[] = {
        {"", {"replay", dir.path()}, "cannot read " + dir.path() + ": Is a directory"},
        {"", {"replay", dir.file("missing")},
         "cannot read " + dir.file("missing") + ": No such file or directory"},
        {"[1,2]", {"poll"}, " is not a JSON object"},
        {"\"text\"", {"poll"}, " is not a JSON object"},
        {"5", {"poll"}, " is not a JSON object"},
        {"null", {"poll"}, " is not a JSON object"},
        {"{\"appSetting\":", {"poll"}, " is not JSON: Line 1, Column 15: Syntax error"},
        {"{\"appSetting\" 1}", {"replay", dir.file("empty")}, " is not JSON: Line 1, Column 15: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config + " " + c.command[0]);
        // A unit that refuses connections: a tool that tried to reach it would end with 3.
        std::vector<std::string> args{"--tcp", "127.0.0.1:1", "--history", dir.file("history")};
        if (!c.config.empty()) {
            write_file(dir.file("config.json"), c.config);
            args.insert(args.end(), {"--config", dir.file("config.json")});
        }
        args.insert(args.end(), c.command.begin(), c.command.end());
        const auto end = run_tool(args);
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(lines_of(end.err).size(), 1u) << end.err;
        EXPECT_TRUE(contains(end.err, c.error)) << end.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("history")));
    }

    const auto empty = run_tool({"replay", dir.file("empty")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "");
    EXPECT_TRUE(contains(empty.err, "0 records")) << empty.err;
}

// A history torn by a full disk keeps its day: every whole record is replayed, and the
// bytes past the last one are named on standard error.
TEST(CommandLine, ReplayReadsTheWholeRecordsOfATornHistory)
{
    TempDir dir;
    write_file(dir.file("history"), std::string(2 * sizeof(HR31VNT_Data_t) + 1, '\0'));
    const auto end = run_tool({"replay", dir.file("history")});
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(lines_of(end.out).size(), 2u);
    EXPECT_TRUE(contains(end.err, "hr31vnt-host: " + dir.file("history") +
                                      " ends in 1 byte past its last whole 105-byte record, "
                                      "left out\n"))
        << end.err;
    EXPECT_TRUE(contains(end.err, "hr31vnt-host: 2 records in " + dir.file("history") + "\n"))
        << end.err;
}

// replay --csv prints the records' own table, with the gateway's history answers'
// columns: the header, then one row per record, its local stamp read in the system's
// time zone and written in UTC, each number as the document shows it, each alarm flag 0
// or 1; a torn end is left out as for the documents.
TEST(CommandLine, ReplayCsvIsTheRecordsTable)
{
    const TimeZone berlin("Europe/Berlin");  // summer time: UTC+2
    TempDir dir;
    write_file(dir.file("history"),
               history_bytes({history_record(2024, 7, 1, 10, 0, 0,
                                             {{3, 231}, {4, 455}, {12, 1 << 14}, {17, 1 << 4}, {40, 1450}, {62, 499}}),
                              history_record(2024, 7, 1, 10, 0, 5, {{3, 232}})}) +
                   "\x01");
    const auto end = run_tool({"replay", dir.file("history"), "--csv"});
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, history_csv_header + "\n" +
                           "2024-07-01T08:00:00Z,0.0,0.0,23.1,45.5,0.0,0.0,0.0,0.0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                           "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0.0,0.0,0.0,1450,0,0.0,0.0,0.0,0.0,0.0,0.0,"
                           "0.0,0.0,0.0,0.0,0.0,0.0,0.0,49.9\n"
                           "2024-07-01T08:00:05Z,0.0,0.0,23.2,0.0,0.0,0.0,0.0,0.0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,"
                           "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.0,0.0,0.0,0,0,0.0,0.0,0.0,0.0,0.0,0.0,"
                           "0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0\n");
    EXPECT_TRUE(contains(end.err, " ends in 1 byte past its last whole 105-byte record, left out\n")) << end.err;
    EXPECT_TRUE(contains(end.err, "hr31vnt-host: 2 records in " + dir.file("history") + "\n")) << end.err;

    const auto empty = run_tool({"replay", dir.file("missing"), "--csv"});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.out, "");
}

namespace {

struct Refusal {
    std::vector<std::string> args;
    std::string reason;  // the whole of standard error, less the program's name and hint
};

// Runs `program` with each refusal's arguments: status 2, nothing on standard output,
// and exactly "PROGRAM: REASON (HINT)" on standard error.
void expect_refusals(const std::string& program, const std::string& name, const std::string& hint,
                     const std::vector<Refusal>& refusals)
{
    for (const Refusal& r : refusals) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        std::string shown;
        for (const std::string& a : r.args) shown += a + ' ';
        SCOPED_TRACE(shown);
        const auto end = run(our_program(argv));
        EXPECT_EQ(end.status, 2);
        EXPECT_EQ(end.out, "");
        EXPECT_EQ(end.err, name + ": " + r.reason + " (" + hint + ")\n");
    }
}

}  // namespace

// The bench tool's line options: HOST:PORT with IPv6 in brackets and the port's range,
// the timeouts' ranges, unit ids to 255 on TCP (the scan's too), the scan's lists item by
// item; the line's behaviour by its parsers' rules, each only for the transport it fits.
TEST(CommandLine, ToolRefusesLineSettingsNamingTheRule)
{
    expect_refusals(HR31VNT_HOST_TOOL, "hr31vnt-host", "hr31vnt-host --help shows the usage", {
        {{"--tcp", "[::1", "poll"}, "--tcp must be HOST or HOST:PORT, not \"[::1\""},
        {{"--tcp", "[::1]:70000", "poll"}, "--tcp PORT must be a whole number from 1 to 65535, not \"[::1]:70000\""},
        {{"--tcp", "host:", "poll"}, "--tcp PORT must be a whole number from 1 to 65535, not \"host:\""},
        {{"--baud", "x", "poll"}, "--baud must be a whole number from 50 to 4000000, not \"x\""},
        {{"--stop-bits", "3", "poll"}, "--stop-bits must be a whole number from 1 to 2, not \"3\""},
        {{"--timeout", "60001", "poll"}, "--timeout must be a whole number from 1 to 60000, not \"60001\""},
        {{"--byte-timeout", "0", "poll"}, "--byte-timeout must be a whole number from 1 to 60000, not \"0\""},
        {{"--settle", "-1", "poll"}, "--settle must be a whole number from 0 to 60000, not \"-1\""},
        {{"--tcp", "h", "--slave", "256", "poll"}, "--slave: address 256 is not from 0 to 255"},
        {{"--slave", "248", "poll"}, "--slave on a serial line is 1 to 247"},
        {{"poll", "--interval", "86401"}, "--interval is a number of seconds from 0 to 86400, not \"86401\""},
        {{"scan", "--slaves", "0"}, "--slaves: address 0 is not from 1 to 247"},
        {{"scan", "--bauds", "9600,x"}, "--bauds must be a whole number from 50 to 4000000, not \"x\""},
        {{"scan", "--parities", "N,Q"}, "--parities must be N, E or O, not \"Q\""},
        {{"scan", "--stop-bits", "1,0"}, "--stop-bits must be a whole number from 1 to 2, not \"0\""},
        {{"scan", "--timeout", "0"}, "--timeout must be a whole number from 1 to 60000, not \"0\""},
        {{"--rtu-over-tcp", "host", "poll"}, "--rtu-over-tcp must be HOST:PORT, not \"host\""},
        {{"--rtu-over-tcp", "h:4001", "--slave", "0", "poll"}, "--slave on a serial line is 1 to 247"},
        {{"--tcp", "h", "scan", "--slaves", "256"}, "--slaves: address 256 is not from 0 to 255"},
        {{"--pause", "60001", "poll"}, "--pause must be a whole number from 0 to 60000, not \"60001\""},
        {{"--retries", "11", "poll"}, "--retries must be a whole number from 0 to 10, not \"11\""},
        {{"--offline-after", "0", "poll"}, "--offline-after must be a whole number from 1 to 1000000, not \"0\""},
        {{"--offline-retry", "86401", "poll"}, "--offline-retry must be a whole number from 0 to 86400, not \"86401\""},
        {{"--rs485", "auto", "poll"}, "--rs485 must be kernel or rts, not \"auto\""},
        {{"--rts-delay", "-1", "poll"}, "--rts-delay must be a whole number from 0 to 1000000, not \"-1\""},
        {{"--tcp", "h", "--local-echo", "poll"}, "--local-echo is for RTU frames (--rtu or --rtu-over-tcp), not --tcp"},
        {{"--tcp", "h", "--rs485", "kernel", "poll"}, "--rs485 is for a serial device (--rtu)"},
        {{"--rs485", "kernel", "--rts-delay", "5", "poll"}, "--rts-delay goes with --rs485 rts"},
        {{"--rtu", "/dev/null", "--connect-pause", "5", "poll"}, "--connect-pause is for a line over TCP (--tcp or --rtu-over-tcp)"},
    });
}

// An IPv6 unit is reached at the address in its brackets, and named with them.
TEST(CommandLine, ToolTakesAnIPv6Unit)
{
    const auto end = run_tool({"--tcp", "[::1]:1", "poll", "--cycles", "1"});
    EXPECT_EQ(end.status, 3) << end.err;
    EXPECT_TRUE(contains(end.out, "cannot open TCP [::1]:1 unit 1: ")) << end.out;
}

// The simulator's: "[HOST:]PORT" on IPv4 (libmodbus listens there only), the line's
// character format and its addresses, by the parsers the tool uses.
TEST(CommandLine, SimulatorRefusesLineSettingsNamingTheRule)
{
    expect_refusals(HR31VNT_SIMULATOR, "hr31vnt-sim", "hr31vnt-sim --help shows the options", {
        {{"--tcp", "[::1]:0"}, "--tcp HOST must be an IPv4 address, not \"[::1]:0\""},
        {{"--tcp", "localhost"}, "--tcp must be PORT or HOST:PORT, not \"localhost\""},
        {{"--tcp", "127.0.0.1:65536"}, "--tcp PORT must be a whole number from 0 to 65535, not \"127.0.0.1:65536\""},
        {{"--pty", "--parity", "X"}, "--parity must be N, E or O, not \"X\""},
        {{"--pty", "--baud", "49"}, "--baud must be a whole number from 50 to 4000000, not \"49\""},
        {{"--pty", "--slave", "248"}, "--slave must be a whole number from 1 to 247, not \"248\""},
        {{"--pty", "--slaves", "1,1"}, "--slaves: address 1 is given twice"},
    });
}

// The gateway reads its options as the other tools do: a usage error is one line and
// status 2; it has a version; a configuration's faults, in every section, are each one
// line naming the file and the key.
TEST(CommandLine, GatewayUsageAndConfigurationFaults)
{
    expect_refusals(HR31VNT_GATEWAY, "hr31vnt-gateway", "hr31vnt-gateway --help shows the usage", {
        {{}, "give --config FILE"},
        {{"--frob"}, "unknown option --frob"},
        {{"--config"}, "--config needs a value"},
        {{"--config", "a.json", "b.json"}, "unexpected argument \"b.json\""},
        {{"--check-config=yes", "--config", "a.json"}, "--check-config takes no value"},
    });
    const auto help = run(our_program({HR31VNT_GATEWAY, "--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: hr31vnt-gateway --config FILE", 0), 0u) << help.out;
    const auto version = run(our_program({HR31VNT_GATEWAY, "--version"}));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "hr31vnt-gateway " HR31VNT_VERSION "\n");

    TempDir dir;
    const std::string file = dir.file("gateway.json");
    write_file(file, R"({"listen": "[::1]", "mqtt": {"port": 0, "keepalive_seconds": 1},
        "lines": [{"tcp": "127.0.0.1", "units": [{"name": "room.a", "slave": 1}]}]})");
    const auto end = run(our_program({HR31VNT_GATEWAY, "--check-config", "--config", file}));
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.out, "");
    EXPECT_EQ(end.err, file + ": listen: must be HOST:PORT\n" +
                       file + ": mqtt.port: must be a whole number from 1 to 65535\n" +
                       file + ": mqtt.keepalive_seconds: must be a whole number from 5 to 3600\n" +
                       file + ": lines[0].units[0].name: must be 1 to 64 letters, digits, '-' or '_'\n");
}

// Every help text is whole (no marker of a default left in it) and prints the defaults
// the programs start from.
TEST(CommandLine, HelpTextsPrintTheDefaults)
{
    const std::string baud = std::to_string(modbus_line::default_baud);
    const std::string timeout = std::to_string(modbus_line::default_response_timeout.count());
    const std::string slaves = std::to_string(modbus_line::rtu_slaves.lowest) + " to " + std::to_string(modbus_line::rtu_slaves.highest);
    const struct {
        std::vector<std::string> argv;
        std::vector<std::string> parts;
    } helps[] = {
        {{HR31VNT_HOST_TOOL, "--help"},
         {"  --baud N              baud rate (" + baud + ")\n",
          "  --timeout MS          response timeout in milliseconds (" + timeout + ")\n",
          "Modbus TCP (port " + std::to_string(modbus_line::default_tcp_port) + ";",
          "slave addresses, " + slaves + " (unit ids on",
          "(" + tools::default_pause_text() + ")", "failed cycles in a row (" + std::to_string(runtime::default_offline_after) + ")",
          "seconds (" + std::to_string(runtime::default_offline_retry.count()) + "; 0: in every round)"}},
        {{HR31VNT_HOST_TOOL, "poll", "--help"}, {}},
        {{HR31VNT_HOST_TOOL, "ioctl", "--help"}, {}},
        {{HR31VNT_HOST_TOOL, "scan", "--help"},
         {"LIST (" + std::to_string(modbus_line::rtu_slaves.lowest) + "-" + std::to_string(modbus_line::rtu_slaves.highest) + ")"}},
        {{HR31VNT_SIMULATOR, "--help"}, {"  --baud N              baud rate (" + baud + ")\n", slaves + ": numbers"}},
        {{HR31VNT_GATEWAY, "--help"},
         {"      baud              bits a second (" + baud + ")\n", "timeout_ms        response timeout (" + timeout + ")\n",
          "its address, " + slaves + ";", "slave: " + tools::rtu_slave_range.rule(),
          "(" + tools::default_pause_text() + ")",
          "make a unit offline (" + std::to_string(runtime::default_offline_after) + ")"}},
    };
    const std::regex marker("%[A-Z_]+%");
    for (const auto& h : helps) {
        SCOPED_TRACE(h.argv[0] + " " + h.argv[1]);
        const auto end = run(our_program(h.argv));
        EXPECT_EQ(end.status, 0);
        EXPECT_FALSE(std::regex_search(end.out, marker)) << end.out;
        for (const std::string& part : h.parts) EXPECT_TRUE(contains(end.out, part)) << part;
    }
}

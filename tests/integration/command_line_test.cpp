// The command lines of the bench tool and the simulated unit, and what the tool reads
// itself: help, version, every refusal with its status and its one line, before anything
// is started or sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/hr31vnt_data.h"
#include "processes.h"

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
        {{"--parity", "X", "poll"}, 2, "--parity is N, E or O"},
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
        {{"--static"}, "give --tcp, --rtu or --pty"},
        {{"--pty", "--baud", "10000"}, "--pty takes a standard --baud"},
        {{"--tcp", "127.0.0.1:0", "--pace=1"}, "--pace takes no value"},
        {{"--tcp", "127.0.0.1:0", "--slaves", "1,2", "--static=3"}, "address 3 is not served"},
        {{"--tcp", "127.0.0.1:0", "stray"}, "unexpected argument \"stray\""},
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

// A history that is not a whole number of records is refused before anything is loaded.
TEST(CommandLine, ReplayRefusesATornHistory)
{
    TempDir dir;
    write_file(dir.file("history"), std::string(2 * sizeof(HR31VNT_Data_t) + 1, '\0'));
    const auto end = run_tool({"replay", dir.file("history")});
    EXPECT_EQ(end.status, 2);
    EXPECT_EQ(end.out, "");
    EXPECT_TRUE(contains(end.err, "holds 211 bytes, not a whole number of 105-byte records"))
        << end.err;
}

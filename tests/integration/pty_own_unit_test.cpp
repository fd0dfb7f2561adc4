// The bench tool with no link option: it starts its own simulated unit on a socat pair.
//
// Native only: the tool starts hr31vnt-sim itself, and a program running under user-mode
// emulation cannot start another program of the emulated machine unless the build machine
// hands such programs to the emulator (binfmt_misc), which a build machine need not do.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "peers.h"
#include "processes.h"
#include "modbus_line/frames.h"

using namespace fixtures;
using namespace testing_support;

namespace {

// The helpers the tool names on standard error:
//   "(hr31vnt-sim pid N, socat pid M) on DIR/host"
struct Helpers {
    pid_t simulator = -1;
    pid_t socat = -1;
    std::string directory;
};

Helpers helpers_of(const std::string& err)
{
    Helpers h;
    std::smatch m;
    if (std::regex_search(
            err, m, std::regex(R"(hr31vnt-sim pid (\d+), socat pid (\d+)\) on (\S+)/host)"))) {
        h.simulator = std::stoi(m[1]);
        h.socat = std::stoi(m[2]);
        h.directory = m[3];
    }
    return h;
}

bool exists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

// The duration on a cycle line: "...  cycle N  226.7 ms  wire ...".
double cycle_ms(const std::string& line)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(  cycle \d+  ([0-9.]+) ms  )"))) return -1;
    return std::stod(m[1]);
}

}  // namespace

// Without a link option the tool runs its own simulated unit on a socat pair at the line
// settings given; the unit paces its replies and the tool keeps its pause, so no cycle is
// faster than the line allows: its characters and silent intervals, less the silence after
// its last reply, which is the pause before the next request (the first cycle's first
// request meets a line that was quiet already); both helpers are stopped by their PIDs
// and their directory removed when the tool ends.
TEST(IntegrationPty, ToolRunsItsOwnSimulatedUnit)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    const auto end = run_tool({"--parity", "E", "poll", "--cycles", "2", "--interval", "0"});
    EXPECT_EQ(end.status, 0) << end.err;
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 2u) << end.out;
    const double silence_ms = modbus_line::rtu_line_microseconds(0, 1, modbus_line::rtu_character_bits, 9600) / 1000;
    for (const std::string& line : lines) {
        EXPECT_TRUE(contains(line, "  wire 159 B, min 222.3 ms (9600 8E1)  ")) << line;
        EXPECT_GE(cycle_ms(line), 222.3 - silence_ms) << line;
    }
    const Helpers h = helpers_of(end.err);
    ASSERT_GT(h.simulator, 0) << end.err;
    EXPECT_TRUE(process_gone(h.simulator));
    EXPECT_TRUE(process_gone(h.socat));
    EXPECT_FALSE(exists(h.directory)) << h.directory;
}

// Ctrl-C ends an endless poll after the cycle in progress; the tool stops its helpers
// and ends with status 0.
TEST(IntegrationPty, InterruptEndsPollAndStopsTheHelpers)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    subprocess::ProcessOptions watched;
    watched.capture_stdout = true;
    watched.capture_stderr = true;
    subprocess::ChildProcess tool(our_program({HR31VNT_HOST_TOOL, "poll", "--interval", "0.2"}), watched);
    ASSERT_TRUE(tool.read_line(10000ms).has_value());
    tool.signal(SIGINT);
    const subprocess::ProcessEnd end = tool.finish(5000ms);
    EXPECT_FALSE(end.timed_out);
    EXPECT_EQ(end.status, 0) << end.err;
    const Helpers h = helpers_of(end.err);
    ASSERT_GT(h.simulator, 0) << end.err;
    EXPECT_TRUE(process_gone(h.simulator));
    EXPECT_TRUE(process_gone(h.socat));
}

// The bench tool and the simulated unit over pseudo-terminal pairs, as on a serial line.
#include <gtest/gtest.h>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "peers.h"
#include "processes.h"

using namespace fixtures;
using namespace testing_support;

// On RTU the unit answers its own slave address only; another address gets no reply.
TEST(IntegrationPty, RtuSlaveAddress)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    SimulatorOnPty unit({"--slave", "7", "--parity", "E"});
    const auto own = run_tool(
        {"--rtu", unit.host_device(), "--parity", "E", "--slave", "7", "poll", "--cycles", "1"});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_TRUE(contains(own.out, "  开关机=开机 ")) << own.out;

    const auto other = run_tool({"--rtu", unit.host_device(), "--parity", "E", "--slave", "8",
                                 "--timeout", "200", "poll", "--cycles", "1"});
    EXPECT_EQ(other.status, 3);
    EXPECT_TRUE(
        contains(other.out, "no reply to the read of 19 registers from 0: Connection timed out"))
        << other.out;
}

// A serial link that failed is opened again for the next cycle, which completes.
TEST(IntegrationPty, SerialLinkReopensAfterAFailure)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    TempDir dir;
    SimulatorOnPty unit({"--no-reply", "45", "--fault-cycle", "1", "--static"});
    const auto end = run_tool({"--rtu", unit.host_device(), "--timeout", "200", "--history",
                               dir.file("history"), "poll", "--cycles", "2", "--interval", "0.5"});
    EXPECT_EQ(end.status, 3);
    const auto lines = lines_of(end.out);
    ASSERT_EQ(lines.size(), 2u) << end.out;
    EXPECT_TRUE(contains(lines[0], "FAILED after ")) << lines[0];
    EXPECT_TRUE(contains(lines[0], "no reply to the read of 8 registers from 45")) << lines[0];
    EXPECT_TRUE(contains(lines[1], "  alarms: none")) << lines[1];
    EXPECT_EQ(read_file(dir.file("history")).size(), 105u);
}

// mbpoll, as an RTU master on the pair, reads the simulated unit.
TEST(IntegrationPty, MbpollReadsOverThePair)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    REQUIRE_PEER(missing_program("mbpoll", "mbpoll"));
    SimulatorOnPty unit({"--slave", "7", "--static"});
    const auto end = run({"mbpoll", "-m", "rtu", "-b", "9600", "-P", "none", "-a", "7", "-0", "-t",
                          "4", "-1", "-r", "1", "-c", "2", unit.host_device()});
    EXPECT_EQ(end.status, 0) << end.out << end.err;
    EXPECT_TRUE(contains(end.out, "[1]: \t240\n[2]: \t500\n")) << end.out;
}

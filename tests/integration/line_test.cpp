// Several simulated units on one paced serial line (a pty pair), reached by an RTU master.
#include <gtest/gtest.h>

#include "processes.h"
#include "standin/modbus_link.h"

using namespace testing_support;
using standin::LinkError;
using standin::ModbusFunction;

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

standin::LinkSettings master_on(const SimulatorOnPty& line)
{
    standin::LinkSettings settings;
    settings.device = line.host_device();
    settings.response_timeout = std::chrono::milliseconds(200);
    return settings;
}

standin::ModbusRequest read(int first, int count = 1)
{
    standin::ModbusRequest request;
    request.address = first;
    request.count = count;
    return request;
}

}  // namespace

// Each served address answers with its own unit's registers; an address not served is
// never answered.
TEST(IntegrationLine, SimulatorAnswersTheAddressesItServes)
{
    REQUIRE_PEER("socat", "socat");
    SimulatorOnPty line(three_units());
    standin::ModbusLink master(master_on(line));
    for (const int slave : {1, 2, 5, 2, 1}) {
        master.set_slave(slave);
        const auto outcome = master.execute(read(marker_register));
        ASSERT_TRUE(outcome.ok()) << "slave " << slave << ": " << outcome.message;
        EXPECT_EQ(outcome.words, std::vector<std::uint16_t>{static_cast<std::uint16_t>(100 + slave)});
    }
    for (const int stranger : {3, 4, 6, 247}) {
        master.set_slave(stranger);
        EXPECT_EQ(master.execute(read(marker_register)).error, LinkError::timeout) << stranger;
    }
    master.set_slave(5);
    EXPECT_TRUE(master.execute(read(marker_register)).ok());
}

// A write to address 0 is carried out by every unit and answered by none.
TEST(IntegrationLine, BroadcastWritesReachEveryUnitUnanswered)
{
    REQUIRE_PEER("socat", "socat");
    SimulatorOnPty line(three_units());
    standin::ModbusLink master(master_on(line));
    standin::ModbusRequest write;
    write.function = ModbusFunction::write_multiple_registers;
    write.address = 20;
    write.count = 2;
    write.values = {7, 8};
    master.set_slave(0);
    EXPECT_EQ(master.execute(write).error, LinkError::timeout);
    for (const int slave : {1, 2, 5}) {
        master.set_slave(slave);
        const auto outcome = master.execute(read(20, 2));
        ASSERT_TRUE(outcome.ok()) << outcome.message;
        EXPECT_EQ(outcome.words, (std::vector<std::uint16_t>{7, 8})) << "slave " << slave;
    }
}

// A fault scoped to one unit strikes that unit only; an unscoped one strikes all.
TEST(IntegrationLine, ScopedFaultsStrikeTheirUnitOnly)
{
    REQUIRE_PEER("socat", "socat");
    SimulatorOnPty line(three_units({"--no-reply", "2:0", "--exception", "30=4"}));
    standin::ModbusLink master(master_on(line));
    const struct {
        int slave;
        int first;
        LinkError error;
    } cases[] = {
        {2, 0, LinkError::timeout}, {1, 0, LinkError::none},      {5, 0, LinkError::none},
        {1, 30, LinkError::exception}, {2, 30, LinkError::exception}, {5, 30, LinkError::exception},
    };
    for (const auto& c : cases) {
        master.set_slave(c.slave);
        EXPECT_EQ(master.execute(read(c.first)).error, c.error) << "slave " << c.slave << " register " << c.first;
    }
}

// Our pieces against Modbus implementations that are not ours: mbpoll as the master of
// the simulated unit, and a pymodbus server as the unit the host polls.
#include <gtest/gtest.h>

#include <map>

#include <modbus/modbus.h>

#include "device/register_map.h"
#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/programs.h"
#include "fixtures/simulator.h"
#include "peers.h"
#include "processes.h"

using namespace fixtures;
using namespace testing_support;

namespace {

// mbpoll's register lines "[N]: \tVALUE" as N -> VALUE.
std::map<int, int> mbpoll_registers(const std::string& out)
{
    std::map<int, int> registers;
    for (const std::string& line : lines_of(out)) {
        if (line.empty() || line[0] != '[') continue;
        const std::size_t close = line.find("]:");
        registers[std::stoi(line.substr(1, close - 1))] = std::stoi(line.substr(close + 2));
    }
    return registers;
}

class Mbpoll {
public:
    explicit Mbpoll(const std::string& port) : port_(port) {}

    std::map<int, int> read(int first, int count, int unit = 1)
    {
        const auto end = read_end(first, count, unit);
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        return mbpoll_registers(end.out);
    }

    subprocess::ProcessEnd read_end(int first, int count, int unit)
    {
        return run({"mbpoll", "-m", "tcp", "-p", port_, "-a", std::to_string(unit), "-0", "-t", "4",
                    "-1", "-r", std::to_string(first), "-c", std::to_string(count), "127.0.0.1"});
    }

    void write(int first, const std::vector<int>& values)
    {
        std::vector<std::string> argv{"mbpoll",   "-m", "tcp", "-p", port_, "-a",
                                      "1",        "-0", "-t",  "4",  "-r",  std::to_string(first),
                                      "127.0.0.1"};
        for (const int v : values) argv.push_back(std::to_string(v));
        const auto end = run(argv);
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        EXPECT_TRUE(contains(end.out, "Written " + std::to_string(values.size()) + " references."))
            << end.out;
    }

private:
    std::string port_;
};

// The pymodbus server of pymodbus_server.py, started after it reports its port: Modbus
// TCP, or with `rtu_framer` RTU frames over TCP.
class PymodbusServer {
public:
    explicit PymodbusServer(bool rtu_framer = false)
    {
        subprocess::ProcessOptions watched;
        watched.capture_stdout = true;
        std::vector<std::string> argv{system_python, PYMODBUS_SERVER};
        if (rtu_framer) argv.push_back("--rtu-framer");
        process_ = subprocess::ChildProcess(argv, watched);
        const auto ready = process_.read_line(30000ms);
        if (!ready || ready->rfind("ready ", 0) != 0)
            throw std::runtime_error("pymodbus did not get ready");
        address_ = "127.0.0.1:" + ready->substr(6);
    }
    const std::string& address() const { return address_; }

private:
    subprocess::ChildProcess process_;
    std::string address_;
};

}  // namespace

// mbpoll reads the unit's registers from the simulator and writes one register and
// several; the unit reacts to a write of register 0 as a unit does.
TEST(Interop, MbpollReadsAndWritesTheSimulator)
{
    REQUIRE_PEER(missing_program("mbpoll", "mbpoll"));
    SimulatorOnTcp sim({"--static"});
    Mbpoll mbpoll(sim.port());

    const auto status = mbpoll.read(0, 19);
    ASSERT_EQ(status.size(), 19u);
    EXPECT_EQ(status.at(0), 1);
    EXPECT_EQ(status.at(1), 240);
    EXPECT_EQ(status.at(3), 252);
    EXPECT_EQ(status.at(12), 0x000B);  // running, fan, cooling

    mbpoll.write(1, {230});
    EXPECT_EQ(mbpoll.read(1, 1), (std::map<int, int>{{1, 230}}));
    mbpoll.write(0, {0});
    EXPECT_EQ(mbpoll.read(12, 1), (std::map<int, int>{{12, 0}}));
    mbpoll.write(20, {7, 8, 9});
    EXPECT_EQ(mbpoll.read(20, 3), (std::map<int, int>{{20, 7}, {21, 8}, {22, 9}}));
}

// The host polls a pymodbus server, over Modbus TCP and with RTU frames over TCP (its
// RTU framer, as behind a serial device server): the record handed to the history
// holds the server's registers, block by block, least significant byte first.
TEST(Interop, HostPollsAPymodbusServer)
{
    REQUIRE_PEER(missing_pymodbus_server());
    std::string expected;
    for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
        for (int r = block.first_register; r < block.first_register + block.count; ++r) {
            expected += static_cast<char>((3 * r + 1) & 0xFF);
            expected += static_cast<char>((3 * r + 1) >> 8);
        }
    for (const bool rtu_framer : {false, true}) {
        SCOPED_TRACE(rtu_framer ? "RTU over TCP" : "Modbus TCP");
        TempDir dir;
        PymodbusServer server(rtu_framer);
        const auto end = run_tool({rtu_framer ? "--rtu-over-tcp" : "--tcp", server.address(), "--history",
                                   dir.file("history"), "poll", "--cycles", "2", "--interval", "0"});
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        EXPECT_TRUE(contains(end.out, "  开关机=开机 设定回风温度=0.4 回风温度测量值=1.0 ")) << end.out;
        const std::string history = read_file(dir.file("history"));
        ASSERT_EQ(history.size(), 2 * 105u);
        EXPECT_EQ(history.substr(4, 94), expected);
        EXPECT_EQ(history.substr(105 + 4, 94), expected);
    }
}

// A scan with RTU frames over TCP finds a pymodbus server's unit at every address it
// probes: the server answers every slave id alike.
TEST(Interop, ScanOverRtuOverTcpFindsAPymodbusServer)
{
    REQUIRE_PEER(missing_pymodbus_server());
    PymodbusServer server(true);
    const auto end = run_tool({"--rtu-over-tcp", server.address(), "scan", "--slaves", "4,9"});
    EXPECT_EQ(end.status, 0) << end.err;
    EXPECT_EQ(end.out, "4  RTU over TCP " + server.address() + "  开关机=开机  回风温度测量值=1.0\n"
                       "9  RTU over TCP " + server.address() + "  开关机=开机  回风温度测量值=1.0\n");
}

// Over TCP a device addressed by its IP address answers unit ids 0 and 255, as mbpoll and
// plain libmodbus (whose default unit id is 255) send them; a gateway answers an id it
// does not serve with exception 0x0B, which both name as such.
TEST(Interop, TcpUnitIdsFromMbpollAndLibmodbus)
{
    REQUIRE_PEER(missing_program("mbpoll", "mbpoll"));
    SimulatorOnTcp device({"--static"});
    Mbpoll by_ip(device.port());
    for (const int unit : {0, 255, 1})
        EXPECT_EQ(by_ip.read(1, 2, unit), (std::map<int, int>{{1, 240}, {2, 500}})) << unit;

    modbus_t* context = modbus_new_tcp("127.0.0.1", std::stoi(device.port()));
    ASSERT_EQ(modbus_connect(context), 0);
    std::uint16_t words[2] = {};
    EXPECT_EQ(modbus_read_registers(context, 1, 2, words), 2) << modbus_strerror(errno);
    EXPECT_EQ(words[0], 240);
    modbus_set_slave(context, 0);
    EXPECT_EQ(modbus_read_registers(context, 1, 2, words), 2) << modbus_strerror(errno);
    modbus_close(context);
    modbus_free(context);

    SimulatorOnTcp gateway({"--static", "--slaves", "1,2"});
    const auto unserved = Mbpoll(gateway.port()).read_end(1, 2, 9);
    EXPECT_TRUE(contains(unserved.out + unserved.err, "Target device failed to respond"))
        << unserved.out << unserved.err;
    context = modbus_new_tcp("127.0.0.1", std::stoi(gateway.port()));
    ASSERT_EQ(modbus_connect(context), 0);
    modbus_set_slave(context, 9);
    EXPECT_EQ(modbus_read_registers(context, 1, 2, words), -1);
    EXPECT_EQ(errno, EMBXGTAR);
    modbus_set_slave(context, 2);
    EXPECT_EQ(modbus_read_registers(context, 1, 2, words), 2) << modbus_strerror(errno);
    modbus_close(context);
    modbus_free(context);
}

// Writes through the device to a pymodbus server are confirmed by its echoes.
TEST(Interop, HostWritesToAPymodbusServer)
{
    REQUIRE_PEER(missing_pymodbus_server());
    PymodbusServer server;
    struct Case {
        std::vector<std::string> command;
        std::string result;
    } cases[] = {
        {{"setpoint", "25"},
         "confirmed: register 1 := 250; the unit echoed register 1 = 250 (control result 1)"},
        {{"write", "20", "7"},
         "confirmed: register 20 := 7; the unit echoed register 20 = 7 (control result 1)"},
        {{"write", "30", "1", "2"},
         "confirmed: registers 30 to 31 := 1 2; the unit echoed function 16, 2 registers from 30 "
         "(control result 1)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"--tcp", server.address()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const auto end = run_tool(args);
        EXPECT_EQ(end.status, 0) << end.out << end.err;
        EXPECT_EQ(lines_of(end.out).at(0), c.result);
    }
}

// hr31vnt-sim --request-log: a line for every request its line receives, answered or
// not, in the fixed form scripts read: time, address, function, first register, count,
// values written.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>

#include <modbus/modbus.h>

#include "fixtures/files.h"
#include "fixtures/missing_program.h"
#include "fixtures/simulator.h"
#include "peers.h"
#include "processes.h"
#include "time_text.h"

using namespace fixtures;
using namespace testing_support;

namespace {

// A request sent by a libmodbus master (its result is not judged: some go unanswered),
// and its line in the log after the time.
struct Request {
    int slave;
    std::function<void(modbus_t*)> send;
    std::string logged;
};

const std::vector<Request>& requests()
{
    static const std::vector<Request> all{
        {1, [](modbus_t* m) { std::uint16_t w[3]; modbus_read_registers(m, 0, 3, w); }, "1 3 0 3 -"},
        {2, [](modbus_t* m) { modbus_write_register(m, 1, 235); }, "2 6 1 1 235"},
        {1, [](modbus_t* m) { const std::uint16_t w[] = {1, 0}; modbus_write_registers(m, 20, 2, w); },
         "1 16 20 2 1,0"},
        // Broadcast: carried out by every unit, answered by none.
        {0, [](modbus_t* m) { modbus_write_register(m, 1, 220); }, "0 6 1 1 220"},
        // An address not served: an exception over TCP, silence on a serial line.
        {9, [](modbus_t* m) { std::uint16_t w[1]; modbus_read_registers(m, 0, 1, w); }, "9 3 0 1 -"},
        // A function the unit does not serve (read input registers): no registers logged.
        {1, [](modbus_t* m) { std::uint16_t w[2]; modbus_read_input_registers(m, 0, 2, w); }, "1 4 - - -"},
        // Answered, so every line before it is written when it returns.
        {2, [](modbus_t* m) { std::uint16_t w[2]; modbus_read_registers(m, 0, 2, w); }, "2 3 0 2 -"},
    };
    return all;
}

using Master = std::unique_ptr<modbus_t, void (*)(modbus_t*)>;

Master master_of(modbus_t* context)
{
    return Master(context, [](modbus_t* m) {
        modbus_close(m);
        modbus_free(m);
    });
}

// Sends every request on `master`, then checks the log: one line each, in order, each
// time in UTC to the millisecond and taken while they were sent.
void expect_logged(Master master, const std::string& log)
{
    ASSERT_NE(master, nullptr);
    // Short, for the requests that go unanswered.
    modbus_set_response_timeout(master.get(), 0, 300000);
    ASSERT_EQ(modbus_connect(master.get()), 0) << modbus_strerror(errno);
    const std::string from = tools::utc_text_ms(std::chrono::system_clock::now());
    for (const Request& r : requests()) {
        modbus_set_slave(master.get(), r.slave);
        r.send(master.get());
    }
    const std::string to = tools::utc_text_ms(std::chrono::system_clock::now());

    const std::vector<std::string> lines = lines_of(read_file(log));
    ASSERT_EQ(lines.size(), requests().size()) << read_file(log);
    const std::regex utc_ms(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string time = lines[i].substr(0, lines[i].find(' '));
        EXPECT_TRUE(std::regex_match(time, utc_ms)) << lines[i];
        // The same form throughout: ordered as text is ordered as time.
        EXPECT_LE(from, time);
        EXPECT_LE(time, to);
        EXPECT_EQ(lines[i].substr(time.size() + 1), requests()[i].logged);
    }
}

}  // namespace

// Over Modbus TCP, to two units behind one address.
TEST(RequestLog, EveryRequestOverTcp)
{
    TempDir dir;
    SimulatorOnTcp sim({"--slaves", "1,2", "--request-log", dir.file("requests")});
    expect_logged(master_of(modbus_new_tcp("127.0.0.1", std::stoi(sim.port()))), dir.file("requests"));
}

// On a serial line, where the address is the frame's first byte and a CRC follows.
TEST(RequestLog, EveryRequestOnASerialLine)
{
    REQUIRE_PEER(missing_program("socat", "socat"));
    TempDir dir;
    SimulatorOnPty line({"--slaves", "1,2", "--request-log", dir.file("requests")});
    expect_logged(master_of(modbus_new_rtu(line.host_device().c_str(), 9600, 'E', 8, 1)), dir.file("requests"));
}

// The tools' parsers: each setting from text to its value, or to the rule the text
// breaks, which the command lines and the configuration word their own ways.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "parsers.h"

namespace {

// What a parser made of a text: its value as text, or "! " and the rule.
template <typename T, typename Show>
std::string outcome(const tools::Parsed<T>& parsed, Show show)
{
    return parsed ? show(*parsed.value) : "! " + parsed.rule;
}

std::string number(long long n) { return std::to_string(n); }

std::string addresses(const std::vector<int>& list)
{
    std::string text;
    for (const int a : list) text += (text.empty() ? "" : ",") + std::to_string(a);
    return text;
}

std::string endpoint(const tools::Endpoint& e) { return e.host + " " + std::to_string(e.port); }

// The forms the programs take: the gateway's listen address, and the simulator's
// "[HOST:]PORT".
constexpr tools::EndpointForm listen_form{tools::listen_port_range, std::nullopt, nullptr};
constexpr tools::EndpointForm port_first_form{tools::listen_port_range, std::nullopt, "127.0.0.1"};

const std::map<std::string, std::function<std::string(const std::string&)>> parsers{
    {"baud", [](const std::string& t) { return outcome(tools::parse_baud(t), number); }},
    {"data bits", [](const std::string& t) { return outcome(tools::parse_data_bits(t), number); }},
    {"stop bits", [](const std::string& t) { return outcome(tools::parse_stop_bits(t), number); }},
    {"parity", [](const std::string& t) {
         return outcome(tools::parse_parity(t), [](char c) { return std::string(1, c); });
     }},
    {"rtu slave", [](const std::string& t) { return outcome(tools::parse_slave(t, tools::rtu_slave_range), number); }},
    {"tcp unit", [](const std::string& t) { return outcome(tools::parse_slave(t, tools::tcp_unit_range), number); }},
    {"timeout", [](const std::string& t) {
         return outcome(tools::parse_milliseconds(t, tools::timeout_ms_range),
                        [](std::chrono::milliseconds ms) { return number(ms.count()) + " ms"; });
     }},
    {"pause", [](const std::string& t) {
         return outcome(tools::parse_milliseconds(t, tools::pause_ms_range),
                        [](std::chrono::milliseconds ms) { return number(ms.count()) + " ms"; });
     }},
    {"modbus tcp", [](const std::string& t) { return outcome(tools::parse_endpoint(t, tools::modbus_tcp_form), endpoint); }},
    {"listen", [](const std::string& t) { return outcome(tools::parse_endpoint(t, listen_form), endpoint); }},
    {"port first", [](const std::string& t) { return outcome(tools::parse_endpoint(t, port_first_form), endpoint); }},
    {"slaves", [](const std::string& t) { return outcome(tools::parse_address_list(t), addresses); }},
    {"units", [](const std::string& t) {
         return outcome(tools::parse_address_list(t, tools::tcp_unit_range), addresses);
     }},
    {"name", [](const std::string& t) { return outcome(tools::parse_name(t), [](const std::string& n) { return n; }); }},
    {"device server", [](const std::string& t) { return outcome(tools::parse_endpoint(t, tools::device_server_form), endpoint); }},
    {"retries", [](const std::string& t) { return outcome(tools::parse_retries(t), number); }},
    {"offline after", [](const std::string& t) { return outcome(tools::parse_offline_after(t), number); }},
    {"offline retry", [](const std::string& t) {
         return outcome(tools::parse_offline_retry(t), [](std::chrono::seconds s) { return number(s.count()) + " s"; });
     }},
    {"rts delay", [](const std::string& t) {
         return outcome(tools::parse_rts_delay(t), [](std::chrono::microseconds us) { return number(us.count()) + " us"; });
     }},
    {"rs485", [](const std::string& t) {
         return outcome(tools::parse_rs485_mode(t), [](modbus_line::Rs485::Mode m) { return std::string(modbus_line::rs485_mode_name(m)); });
     }},
};

}  // namespace

// Every parser takes exactly the texts of its setting and gives, for any other, the rule
// it breaks (for a list: the item at fault).
TEST(Parsers, EachSettingTakesItsTextsAndNamesTheRuleOfOthers)
{
    const struct {
        const char* parser;
        std::string text;
        const char* expected;
    } cases[] = {
        {"baud", "9600", "9600"},
        {"baud", "50", "50"},
        {"baud", "4000000", "4000000"},
        {"baud", "0x2580", "9600"},
        {"baud", "49", "! must be a whole number from 50 to 4000000"},
        {"baud", "4000001", "! must be a whole number from 50 to 4000000"},
        {"baud", "x", "! must be a whole number from 50 to 4000000"},
        {"baud", "", "! must be a whole number from 50 to 4000000"},
        {"baud", " 9600", "! must be a whole number from 50 to 4000000"},
        {"baud", "+9600", "! must be a whole number from 50 to 4000000"},
        {"baud", "9600 ", "! must be a whole number from 50 to 4000000"},
        {"baud", "99999999999999999999", "! must be a whole number from 50 to 4000000"},
        {"data bits", "5", "5"},
        {"data bits", "8", "8"},
        {"data bits", "9", "! must be a whole number from 5 to 8"},
        {"stop bits", "2", "2"},
        {"stop bits", "0", "! must be a whole number from 1 to 2"},
        {"stop bits", "3", "! must be a whole number from 1 to 2"},
        {"parity", "N", "N"},
        {"parity", "E", "E"},
        {"parity", "O", "O"},
        {"parity", "e", "! must be N, E or O"},
        {"parity", "NE", "! must be N, E or O"},
        {"parity", "", "! must be N, E or O"},
        {"rtu slave", "1", "1"},
        {"rtu slave", "247", "247"},
        {"rtu slave", "0", "! must be a whole number from 1 to 247"},
        {"rtu slave", "248", "! must be a whole number from 1 to 247"},
        {"tcp unit", "0", "0"},
        {"tcp unit", "255", "255"},
        {"tcp unit", "256", "! must be a whole number from 0 to 255"},
        {"timeout", "1", "1 ms"},
        {"timeout", "60000", "60000 ms"},
        {"timeout", "0", "! must be a whole number from 1 to 60000"},
        {"timeout", "60001", "! must be a whole number from 1 to 60000"},
        {"pause", "0", "0 ms"},
        {"pause", "-1", "! must be a whole number from 0 to 60000"},
        // A Modbus TCP unit: its port 502 unless given; IPv6 in brackets, or alone.
        {"modbus tcp", "10.0.0.1:1502", "10.0.0.1 1502"},
        {"modbus tcp", "unit.example", "unit.example 502"},
        {"modbus tcp", "[::1]:1502", "::1 1502"},
        {"modbus tcp", "[fe80::1]", "fe80::1 502"},
        {"modbus tcp", "::1", "::1 502"},
        {"modbus tcp", "host:1", "host 1"},
        {"modbus tcp", "host:65535", "host 65535"},
        {"modbus tcp", "host:0", "! PORT must be a whole number from 1 to 65535"},
        {"modbus tcp", "host:65536", "! PORT must be a whole number from 1 to 65535"},
        {"modbus tcp", "[::1]:70000", "! PORT must be a whole number from 1 to 65535"},
        {"modbus tcp", "host:", "! PORT must be a whole number from 1 to 65535"},
        {"modbus tcp", "host:x", "! PORT must be a whole number from 1 to 65535"},
        {"modbus tcp", "", "! must be HOST or HOST:PORT"},
        {"modbus tcp", ":502", "! must be HOST or HOST:PORT"},
        {"modbus tcp", "[::1", "! must be HOST or HOST:PORT"},
        {"modbus tcp", "[::1]502", "! must be HOST or HOST:PORT"},
        {"modbus tcp", "[]:502", "! must be HOST or HOST:PORT"},
        {"modbus tcp", "a b:502", "! must be HOST or HOST:PORT"},
        // The gateway's listen address: both given, port 0 for any free one.
        {"listen", "0.0.0.0:0", "0.0.0.0 0"},
        {"listen", "[::]:8031", ":: 8031"},
        {"listen", "localhost", "! must be HOST:PORT"},
        {"listen", "127.0.0.1:65536", "! PORT must be a whole number from 0 to 65535"},
        // "[HOST:]PORT": a number alone is the port.
        {"port first", "1502", "127.0.0.1 1502"},
        {"port first", "0", "127.0.0.1 0"},
        {"port first", ":1502", "127.0.0.1 1502"},
        {"port first", "10.0.0.2:1502", "10.0.0.2 1502"},
        {"port first", "localhost", "! must be PORT or HOST:PORT"},
        {"port first", "70000", "! PORT must be a whole number from 0 to 65535"},
        // Lists and ranges give their addresses in the order written.
        {"slaves", "1", "1"},
        {"slaves", "1,2,5", "1,2,5"},
        {"slaves", "5,1", "5,1"},
        {"slaves", "1-4,9", "1,2,3,4,9"},
        {"slaves", "247", "247"},
        {"slaves", "3-3", "3"},
        {"slaves", "0", "! address 0 is not from 1 to 247"},
        {"slaves", "248", "! address 248 is not from 1 to 247"},
        {"slaves", "4-2", "! the range 4-2 runs backwards"},
        {"slaves", "1,1-3", "! address 1 is given twice"},
        {"slaves", "", "! \"\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "1,", "! \"1,\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "1-", "! \"1-\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "1-2-3", "! \"1-2-3\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "x", "! \"x\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "+1", "! \"+1\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"slaves", "0001", "! \"0001\" is not a list of addresses such as 1,2,5 or 1-4"},
        {"units", "0,255", "0,255"},
        {"units", "256", "! address 256 is not from 0 to 255"},
        // Names stand in URLs, file names, topic levels and Home Assistant ids.
        {"name", "crac-1", "crac-1"},
        {"name", "Room_2", "Room_2"},
        {"name", std::string(64, 'a'), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {"name", std::string(65, 'a'), "! must be 1 to 64 letters, digits, '-' or '_'"},
        {"name", "", "! must be 1 to 64 letters, digits, '-' or '_'"},
        {"name", "room.a", "! must be 1 to 64 letters, digits, '-' or '_'"},
        {"name", "../etc", "! must be 1 to 64 letters, digits, '-' or '_'"},
        {"name", "a b", "! must be 1 to 64 letters, digits, '-' or '_'"},
        {"name", "a/b", "! must be 1 to 64 letters, digits, '-' or '_'"},
        // A serial device server has no port of the protocol's own.
        {"device server", "10.0.0.7:4001", "10.0.0.7 4001"},
        {"device server", "[::1]:4001", "::1 4001"},
        {"device server", "10.0.0.7", "! must be HOST:PORT"},
        // How a master behaves on its line.
        {"retries", "0", "0"},
        {"retries", "10", "10"},
        {"retries", "11", "! must be a whole number from 0 to 10"},
        {"offline after", "1", "1"},
        {"offline after", "0", "! must be a whole number from 1 to 1000000"},
        {"offline retry", "0", "0 s"},
        {"offline retry", "86400", "86400 s"},
        {"offline retry", "86401", "! must be a whole number from 0 to 86400"},
        {"rts delay", "0", "0 us"},
        {"rts delay", "1000001", "! must be a whole number from 0 to 1000000"},
        {"rs485", "kernel", "kernel"},
        {"rs485", "rts", "rts"},
        {"rs485", "RTS", "! must be kernel or rts"},
        {"rs485", "off", "! must be kernel or rts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.parser) + " \"" + c.text + "\"");
        EXPECT_EQ(parsers.at(c.parser)(c.text), c.expected);
    }
}

// The pause a line keeps before each request, unless one is given: the silence that ends
// an RTU frame, 3.5 characters of the line's, or a fixed 1.75 ms above 19200 baud; none on
// Modbus TCP. A unit's own pause counts where it is the longer; a link is made again no
// sooner than 100 ms after a failure, whatever the settle time.
TEST(LineSettings, PausesAndWaitsFromTheLinesSettings)
{
    using std::chrono::microseconds;
    const auto line = [](int baud, char parity, modbus_line::LinkSettings::Transport transport) {
        modbus_line::LinkSettings s;
        s.baud = baud;
        s.parity = parity;
        s.transport = transport;
        return s;
    };
    using T = modbus_line::LinkSettings::Transport;
    EXPECT_EQ(line(9600, 'N', T::rtu).pause_time(), microseconds(3646));   // 35 bits
    EXPECT_EQ(line(9600, 'E', T::rtu).pause_time(), microseconds(4011));   // 38.5 bits
    EXPECT_EQ(line(19200, 'E', T::rtu).pause_time(), microseconds(2006));
    EXPECT_EQ(line(38400, 'E', T::rtu).pause_time(), microseconds(1750));
    EXPECT_EQ(line(9600, 'N', T::rtu_over_tcp).pause_time(), microseconds(3646));
    EXPECT_EQ(line(9600, 'N', T::tcp).pause_time(), microseconds(0));

    modbus_line::LinkSettings s = line(9600, 'N', T::rtu);
    s.pause = std::chrono::milliseconds(10);
    s.unit_pauses[2] = std::chrono::milliseconds(25);
    s.unit_pauses[3] = std::chrono::milliseconds(5);
    EXPECT_EQ(s.pause_before(1), microseconds(10000));
    EXPECT_EQ(s.pause_before(2), microseconds(25000));
    EXPECT_EQ(s.pause_before(3), microseconds(10000));

    EXPECT_EQ(s.reconnect_wait(), modbus_line::default_response_timeout);
    s.settle = std::chrono::milliseconds(0);
    EXPECT_EQ(s.reconnect_wait(), std::chrono::milliseconds(100));
    s.settle = std::chrono::milliseconds(300);
    EXPECT_EQ(s.reconnect_wait(), std::chrono::milliseconds(300));
    EXPECT_EQ(s.rts_delay_time(), microseconds(1042));  // one character of 10 bits
    EXPECT_EQ(line(9600, 'N', T::rtu_over_tcp).describe(modbus_line::default_slave), "RTU over TCP :502 slave 1");
    EXPECT_EQ(line(9600, 'N', T::rtu).addresses().lowest, 1);
    EXPECT_EQ(line(9600, 'N', T::tcp).addresses().lowest, 0);
}

// An address with colons is written back in brackets, so that its port stays apart.
TEST(Parsers, EndpointTextBracketsIPv6)
{
    EXPECT_EQ(tools::endpoint_text({"::1", 502}), "[::1]:502");
    EXPECT_EQ(tools::endpoint_text({"127.0.0.1", 8031}), "127.0.0.1:8031");
}

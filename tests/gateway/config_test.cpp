#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <json/reader.h>

#include "config.h"

namespace {

Json::Value json(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string why;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &why)) ADD_FAILURE() << text << ": " << why;
    return value;
}

std::vector<std::string> errors_of(const std::string& text)
{
    std::vector<std::string> errors;
    gateway::parse_config(json(text), errors);
    return errors;
}

// A line around `units`, TCP to the simulator.
std::string with_units(const std::string& units)
{
    return R"({"lines":[{"tcp":"127.0.0.1:1502","units":[)" + units + "]}]}";
}

// A serial line with `keys` (each followed by a comma) around one unit.
std::string serial_line(const std::string& keys, const std::string& unit = R"({"name":"a","slave":1})")
{
    return R"({"lines":[{"rtu":{"device":"/dev/ttyS0"},)" + keys + R"("units":[)" + unit + "]}]}";
}

// Every fault is reported as one line naming the key as written in the file.
TEST(GatewayConfig, EachFaultIsOneLineNamingItsKey)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[]", "the configuration: must be an object"},
        {"{}", "lines: must be a non-empty array of lines: add the lines of units to poll"},
        {R"({"lines":[]})", "lines: must be a non-empty array of lines: add the lines of units to poll"},
        // Unit ids over TCP, slave addresses on RTU frames.
        {with_units(R"({"name":"a","slave":256})"), "lines[0].units[0].slave: must be a whole number from 0 to 255"},
        {with_units(R"({"name":"a","slave":-1})"), "lines[0].units[0].slave: must be a whole number from 0 to 255"},
        {with_units(R"({"name":"a","slave":"3"})"), "lines[0].units[0].slave: must be a whole number from 0 to 255"},
        {serial_line("", R"({"name":"a","slave":0})"), "lines[0].units[0].slave: must be a whole number from 1 to 247"},
        {serial_line("", R"({"name":"a","slave":248})"), "lines[0].units[0].slave: must be a whole number from 1 to 247"},
        {R"({"lines":[{"rtu_over_tcp":"h:4001","units":[{"name":"a","slave":255}]}]})", "lines[0].units[0].slave: must be a whole number from 1 to 247"},
        {R"({"lines":[{"rtu_over_tcp":"h","units":[{"name":"a","slave":1}]}]})", "lines[0].rtu_over_tcp: must be HOST:PORT"},
        {R"({"lines":[{"tcp":"h","rtu_over_tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "lines[0]: needs one of \"rtu\" (a serial line), \"tcp\" (HOST:PORT) and \"rtu_over_tcp\" (a serial device server, HOST:PORT)"},
        // The line's behaviour, each setting by its rule and for its transport.
        {serial_line(R"("pause_ms":60001,)"), "lines[0].pause_ms: must be a whole number from 0 to 60000"},
        {serial_line(R"("retries":11,)"), "lines[0].retries: must be a whole number from 0 to 10"},
        {serial_line(R"("offline_after":0,)"), "lines[0].offline_after: must be a whole number from 1 to 1000000"},
        {serial_line(R"("offline_retry_s":86401,)"), "lines[0].offline_retry_s: must be a whole number from 0 to 86400"},
        {serial_line(R"("stale_after_s":0,)"), "lines[0].stale_after_s: must be a whole number from 1 to 604800"},
        {serial_line("", R"({"name":"a","slave":1,"stale_after_s":2.5})"), "lines[0].units[0].stale_after_s: must be a whole number from 1 to 604800"},
        {serial_line(R"("local_echo":1,)"), "lines[0].local_echo: must be true or false"},
        {serial_line(R"("rs485":{"mode":"auto"},)"), "lines[0].rs485.mode: must be kernel or rts"},
        {serial_line(R"("rs485":{"rts_delay_us":5},)"), "lines[0].rs485.mode: missing"},
        {serial_line(R"("rs485":{"mode":"rts","rts_delay_us":1000001},)"), "lines[0].rs485.rts_delay_us: must be a whole number from 0 to 1000000"},
        {serial_line(R"("connect_pause_ms":5,)"), "lines[0].connect_pause_ms: only for a line over TCP (\"tcp\" or \"rtu_over_tcp\")"},
        {R"({"lines":[{"tcp":"h","local_echo":true,"units":[{"name":"a","slave":1}]}]})", "lines[0].local_echo: only for RTU frames (\"rtu\" or \"rtu_over_tcp\")"},
        {R"({"lines":[{"rtu_over_tcp":"h:1","rs485":{"mode":"kernel"},"units":[{"name":"a","slave":1}]}]})", "lines[0].rs485: only for a serial device (\"rtu\")"},
        {serial_line("", R"({"name":"a","slave":1,"pause_ms":-1})"), "lines[0].units[0].pause_ms: must be a whole number from 0 to 60000"},
        {serial_line("", R"({"name":"a","slave":1,"offline_after":0})"), "lines[0].units[0].offline_after: must be a whole number from 1 to 1000000"},
        {with_units(R"({"name":"a","slave":1},{"name":"b","slave":2},{"name":"c"})"), "lines[0].units[2].slave: missing"},
        {with_units(R"({"slave":1})"), "lines[0].units[0].name: missing"},
        {with_units(R"({"name":"../etc","slave":1})"), "lines[0].units[0].name: must be 1 to 64 letters, digits, '-' or '_'"},
        {with_units(R"({"name":"room.a","slave":1})"), "lines[0].units[0].name: must be 1 to 64 letters, digits, '-' or '_'"},
        {with_units(R"({"name":"a","slave":1},{"name":"a","slave":2})"), "lines[0].units[1].name: \"a\" names another unit already"},
        {with_units(R"({"name":"a","slave":1},{"name":"b","slave":1})"), "lines[0].units[1].slave: 1 is on this line already"},
        {with_units(R"({"name":"a","slave":1,"colour":"red"})"), "lines[0].units[0].colour: unknown key"},
        {with_units(R"({"name":"a","slave":1,"config":[]})"), "lines[0].units[0].config: must be an object (the plug-in's configuration)"},
        {with_units(R"({"name":"a","slave":1,"config":{"modbus":{"slave":2}}})"), "lines[0].units[0].config.modbus: not here: the unit's address is its \"slave\""},
        {R"({"lines":[{"units":[{"name":"a","slave":1}]}]})", "lines[0]: needs one of \"rtu\" (a serial line), \"tcp\" (HOST:PORT) and \"rtu_over_tcp\" (a serial device server, HOST:PORT)"},
        {R"({"lines":[{"tcp":"localhost:0","units":[{"name":"a","slave":1}]}]})", "lines[0].tcp: PORT must be a whole number from 1 to 65535"},
        {R"({"lines":[{"tcp":502,"units":[{"name":"a","slave":1}]}]})", "lines[0].tcp: must be HOST or HOST:PORT"},
        {R"({"lines":[{"rtu":{"baud":9600},"units":[{"name":"a","slave":1}]}]})", "lines[0].rtu.device: missing"},
        {R"({"lines":[{"rtu":{"device":"/dev/ttyS0","parity":"X"},"units":[{"name":"a","slave":1}]}]})", "lines[0].rtu.parity: must be N, E or O"},
        {R"({"lines":[{"rtu":{"device":"/dev/ttyS0","stop_bits":3},"units":[{"name":"a","slave":1}]}]})", "lines[0].rtu.stop_bits: must be a whole number from 1 to 2"},
        {R"({"lines":[{"tcp":"h:1","timeout_ms":0,"units":[{"name":"a","slave":1}]}]})", "lines[0].timeout_ms: must be a whole number from 1 to 60000"},
        {R"({"listen":"127.0.0.1:70000","lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "listen: PORT must be a whole number from 0 to 65535"},
        {R"({"retention_days":-1,"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "retention_days: must be a whole number from 0 to 36500"},
        {R"({"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]},{"tcp":"h:2","units":[{"name":"b","slave":1,"device_id":1}]}]})", "lines[1].units[0].device_id: 1 is another unit's already"},
        {R"({"mqtt":{"port":0},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "mqtt.port: must be a whole number from 1 to 65535"},
        {R"({"mqtt":{"prefix":"a/#"},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "mqtt.prefix: must be topic levels without '+', '#', spaces or empty levels"},
        {R"({"mqtt":{"commands":1},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "mqtt.commands: must be true or false"},
        {R"({"mqtt":{},"lines":[{"tcp":"h:1","units":[{"name":"gateway","slave":1}]}]})", "lines[0].units[0].name: \"gateway\" is the gateway's own topic level on the broker"},
        {R"({"write_deadline_ms":0,"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "write_deadline_ms: must be a whole number from 100 to 600000"},
        {R"({"http":[],"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "http: must be an object"},
        {R"({"http":{"body_bytes":10},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "http.body_bytes: must be a whole number from 1024 to 1048576"},
        {R"({"http":{"request_timeout_ms":"1s"},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "http.request_timeout_ms: must be a whole number from 100 to 600000"},
        {R"({"http":{"connections":16,"connections_per_client":20},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "http.connections_per_client: must not be more than http.connections (16)"},
        {R"({"http":{"keepalive":1},"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "http.keepalive: unknown key"},
        {R"({"read_access":"closed","lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "read_access: must be \"open\" or \"token\""},
        {R"({"read_access":"token","lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "read_access: \"token\" takes tokens_file or token_file"},
        {R"({"tokens_file":"","lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "tokens_file: must be a non-empty text"},
        {R"({"audit_max_bytes":10,"lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})", "audit_max_bytes: must be a whole number from 65536 to 1073741824"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> errors = errors_of(c.text);
        ASSERT_EQ(errors.size(), 1u) << c.text << " gave " << errors.size() << " errors";
        EXPECT_EQ(errors[0], c.error) << c.text;
    }
}

// A file with several faults names each of them, so one run shows all that is to mend.
TEST(GatewayConfig, ReportsEveryFault)
{
    const auto errors = errors_of(with_units(R"({"name":"a","slave":256},{"slave":2,"x":1})"));
    EXPECT_EQ(errors, (std::vector<std::string>{"lines[0].units[0].slave: must be a whole number from 0 to 255",
                                                "lines[0].units[1].name: missing",
                                                "lines[0].units[1].x: unknown key"}));
}

// Faults in every section, the MQTT one included, are all named, one line each, in the
// order of the file's keys as read; the unknown keys of a section once it is read.
TEST(GatewayConfig, ReportsEveryFaultOfEverySection)
{
    const auto errors = errors_of(R"({
        "listen": "127.0.0.1:99999", "retention_days": "x", "colour": "red",
        "mqtt": {"port": 0, "client_id": "gw.1", "brokr": 1},
        "lines": [
          {"name": "a b", "rtu": {"device": "/dev/ttyS0", "baud": 10, "parity": "X", "flow": 1},
           "timeout_ms": 0, "units": [{"name": "u", "slave": 300}]},
          {"tcp": "[::1]:0", "settle_ms": -1, "units": [{"name": "u", "slave": 1}]}]})");
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "listen: PORT must be a whole number from 0 to 65535",
                          "retention_days: must be a whole number from 0 to 36500",
                          "mqtt.port: must be a whole number from 1 to 65535",
                          "mqtt.client_id: must be 1 to 64 letters, digits, '-' or '_'",
                          "mqtt.brokr: unknown key",
                          "lines[0].name: must be 1 to 64 letters, digits, '-' or '_'",
                          "lines[0].rtu.baud: must be a whole number from 50 to 4000000",
                          "lines[0].rtu.parity: must be N, E or O",
                          "lines[0].rtu.flow: unknown key",
                          "lines[0].timeout_ms: must be a whole number from 1 to 60000",
                          "lines[0].units[0].slave: must be a whole number from 1 to 247",
                          "lines[1].tcp: PORT must be a whole number from 1 to 65535",
                          "lines[1].settle_ms: must be a whole number from 0 to 60000",
                          "lines[1].units[0].name: \"u\" names another unit already",
                          "colour: unknown key",
                      }));
}

// An address other machines reach is served over TLS, or over plain HTTP only when the
// file says so in as many words; loopback needs neither. The certificate and key must
// both be there to be read.
TEST(GatewayConfig, ListenBeyondLoopbackTakesTls)
{
    const std::string lines = R"("lines":[{"tcp":"h:1","units":[{"name":"a","slave":1}]}]})";
    const std::string refused = "is no loopback address: serving it takes \"tls\", or \"insecure_http\": true to "
                                "send tokens over the network in clear";
    struct Case {
        std::string head;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {R"({"listen":"0.0.0.0:8031",)", {"listen: \"0.0.0.0\" " + refused}},
        {R"({"listen":"192.168.1.5:8031",)", {"listen: \"192.168.1.5\" " + refused}},
        {R"({"listen":"[::]:8031",)", {"listen: \"::\" " + refused}},
        {R"({"listen":"gw.example:8031",)", {"listen: \"gw.example\" " + refused}},
        {R"({"listen":"0.0.0.0:8031","insecure_http":true,)", {}},
        {R"({"listen":"0.0.0.0:8031","insecure_http":"yes",)",
         {"insecure_http: must be true or false", "listen: \"0.0.0.0\" " + refused}},
        {R"({"listen":"127.0.0.2:8031",)", {}},
        {R"({"listen":"[::1]:8031",)", {}},
        {R"({"listen":"localhost:8031",)", {}},
        {R"({"listen":"0.0.0.0:8031","tls":{"cert_file":"/no/gw.crt"},)",
         {"tls.cert_file: cannot read /no/gw.crt", "tls.key_file: missing"}},
        {R"({"tls":{"cert_file":"/dev/null","key_file":"/dev/null","ca":1},)", {"tls.ca: unknown key"}},
    };
    for (const Case& c : cases) EXPECT_EQ(errors_of(c.head + lines), c.errors) << c.head;
}

// A good file gives the link settings, the unit's address in the host keys (unit ids 0
// and 255 over TCP), device ids numbered from 1 where none is given, and each line's
// behaviour, with a unit's own pause, back-off and stale-after time over its line's.
TEST(GatewayConfig, GoodFileGivesLinesAndUnits)
{
    std::vector<std::string> errors;
    const gateway::GatewayConfig config = gateway::parse_config(json(R"({
        "listen": "0.0.0.0:0", "insecure_http": true, "token_file": "/t", "history_folder": "/h",
        "retention_days": 7, "state_folder": "/s", "mqtt": {},
        "lines": [
          {"name": "serial", "rtu": {"device": "/dev/ttyUSB0", "baud": 19200, "parity": "E"},
           "timeout_ms": 300, "settle_ms": 40, "poll_interval_ms": 2000,
           "units": [{"name": "a", "slave": 3, "config": {"appSetting": {"b_mode": 0}}},
                     {"name": "b", "slave": 4}]},
          {"tcp": "10.0.0.1:502", "poll_interval_ms": 5000, "units": [{"name": "c", "slave": 1, "device_id": 9}]},
          {"tcp": "unit.example", "units": [{"name": "d", "slave": 255}]},
          {"tcp": "[::1]:1502", "connect_pause_ms": 50, "units": [{"name": "e", "slave": 0}]},
          {"rtu_over_tcp": "10.0.0.7:4001", "pause_ms": 20, "local_echo": true, "retries": 2,
           "offline_after": 5, "offline_retry_s": 30, "stale_after_s": 40,
           "units": [{"name": "f", "slave": 1, "pause_ms": 45, "offline_retry_s": 0, "stale_after_s": 5},
                     {"name": "g", "slave": 2}]},
          {"rtu": {"device": "/dev/ttyS1"}, "rs485": {"mode": "rts", "rts_delay_us": 300},
           "units": [{"name": "h", "slave": 7}]}]})"),
                                                                errors);
    ASSERT_TRUE(errors.empty()) << errors[0];
    EXPECT_EQ(config.listen_host, "0.0.0.0");
    EXPECT_EQ(config.listen_port, 0);
    EXPECT_EQ(config.retention_days, 7);
    ASSERT_TRUE(config.mqtt);
    EXPECT_EQ(config.mqtt->outbox_file, "/s/mqtt-outbox");  // the outbox outlives a restart there
    EXPECT_EQ(config.mqtt->commands_file, "/s/mqtt-commands");  // so do the commands carried out
    ASSERT_EQ(config.lines.size(), 6u);
    const gateway::LineConfig& serial = config.lines[0];
    EXPECT_EQ(serial.link.transport, modbus_line::LinkSettings::Transport::rtu);
    EXPECT_EQ(serial.link.baud, 19200);
    EXPECT_EQ(serial.link.parity, 'E');
    EXPECT_EQ(serial.link.response_timeout.count(), 300);
    EXPECT_EQ(serial.link.settle_time().count(), 40);
    EXPECT_EQ(serial.poll_interval.count(), 2000);
    EXPECT_EQ(serial.units[0].plugin_config["modbus"]["slave"].asInt(), 3);
    EXPECT_EQ(serial.units[0].plugin_config["appSetting"]["b_mode"].asInt(), 0);
    EXPECT_EQ(serial.units[1].plugin_config["appSetting"]["b_mode"].asInt(), 1);
    EXPECT_EQ(serial.units[0].device_id, 1u);
    EXPECT_EQ(serial.units[1].device_id, 2u);
    EXPECT_EQ(config.lines[1].name, "line-2");
    EXPECT_EQ(config.lines[1].link.host, "10.0.0.1");
    EXPECT_EQ(config.lines[1].units[0].device_id, 9u);
    // A TCP unit's port is 502 unless given; an IPv6 address stands in brackets.
    EXPECT_EQ(config.lines[2].link.host, "unit.example");
    EXPECT_EQ(config.lines[2].link.port, 502);
    EXPECT_EQ(config.lines[3].link.host, "::1");
    EXPECT_EQ(config.lines[3].link.port, 1502);
    EXPECT_EQ(config.lines[2].units[0].plugin_config["modbus"]["slave"].asInt(), 255);
    EXPECT_EQ(config.lines[3].units[0].plugin_config["modbus"]["slave"].asInt(), 0);
    EXPECT_EQ(config.lines[3].link.connect_pause.count(), 50);

    // Defaults where nothing is given.
    EXPECT_EQ(serial.link.pause, std::nullopt);
    EXPECT_FALSE(serial.link.local_echo);
    EXPECT_EQ(serial.link.retries, modbus_line::default_retries);
    EXPECT_EQ(serial.back_off.offline_after, runtime::default_offline_after);
    EXPECT_EQ(serial.units[0].back_off.offline_retry, runtime::default_offline_retry);
    EXPECT_EQ(serial.link.rs485.mode, modbus_line::Rs485::Mode::off);
    // Stale after three poll intervals, never under ten seconds.
    EXPECT_EQ(serial.units[0].stale_after, std::chrono::seconds(10));
    EXPECT_EQ(config.lines[1].units[0].stale_after, std::chrono::seconds(15));

    const gateway::LineConfig& server = config.lines[4];
    EXPECT_EQ(server.link.transport, modbus_line::LinkSettings::Transport::rtu_over_tcp);
    EXPECT_EQ(server.link.endpoint(), "10.0.0.7:4001");
    EXPECT_EQ(server.link.pause_before(1).count(), 45000);
    EXPECT_EQ(server.link.pause_before(2).count(), 20000);
    EXPECT_TRUE(server.link.local_echo);
    EXPECT_EQ(server.link.retries, 2);
    EXPECT_EQ(server.units[0].back_off.offline_after, 5);
    EXPECT_EQ(server.units[0].back_off.offline_retry.count(), 0);
    EXPECT_EQ(server.units[1].back_off.offline_retry.count(), 30);
    EXPECT_EQ(server.units[0].stale_after, std::chrono::seconds(5));
    EXPECT_EQ(server.units[1].stale_after, std::chrono::seconds(40));

    const gateway::LineConfig& rs485 = config.lines[5];
    EXPECT_EQ(rs485.link.rs485.mode, modbus_line::Rs485::Mode::rts);
    EXPECT_EQ(rs485.link.rts_delay_time().count(), 300);
}

}  // namespace

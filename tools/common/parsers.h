#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modbus_line/line_settings.h"

namespace tools {

// What a parser makes of a text: the value, or what is wrong with the text. Most parsers
// give the rule the text breaks ("must be N, E or O"), which each front end words its own
// way: a command line as `--parity must be N, E or O, not "X"`, a configuration as
// `lines[0].rtu.parity: must be N, E or O`. A list's parser names the item at fault
// instead ("address 3 is given twice").
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string rule;  // set when there is no value

    static Parsed good(T value) { return {std::move(value), {}}; }
    static Parsed broken(std::string rule) { return {std::nullopt, std::move(rule)}; }
    explicit operator bool() const { return value.has_value(); }
};

// The whole numbers a setting takes.
struct Range {
    long long low;
    long long high;

    bool contains(long long value) const { return value >= low && value <= high; }
    // "must be a whole number from LOW to HIGH"
    std::string rule() const;
};

// What the tools take, on their command lines and in their configurations.
constexpr Range baud_range{50, 4000000};
constexpr Range data_bits_range{5, 8};
constexpr Range stop_bits_range{1, 2};
constexpr Range port_range{1, 65535};
constexpr Range listen_port_range{0, 65535};  // 0: any free port
constexpr Range rtu_slave_range{modbus_line::rtu_slaves.lowest, modbus_line::rtu_slaves.highest};
constexpr Range tcp_unit_range{modbus_line::tcp_unit_ids.lowest, modbus_line::tcp_unit_ids.highest};
// Milliseconds: a response or byte timeout, and a pause that may be none (the settle).
constexpr Range timeout_ms_range{1, 60000};
constexpr Range pause_ms_range{0, 60000};
constexpr Range poll_interval_ms_range{0, 86400000};  // up to a day
constexpr Range retries_range{0, 10};
constexpr Range offline_after_range{1, 1000000};   // failed cycles in a row
constexpr Range offline_retry_s_range{0, 86400};   // seconds, up to a day; 0: every round
constexpr Range stale_after_s_range{1, 604800};    // seconds, up to a week
constexpr Range rts_delay_us_range{0, 1000000};    // microseconds

// A whole number, decimal or with a 0x prefix hexadecimal.
Parsed<long long> parse_whole(const std::string& text, Range range);
Parsed<int> parse_baud(const std::string& text);
Parsed<int> parse_data_bits(const std::string& text);
Parsed<int> parse_stop_bits(const std::string& text);
// 'N', 'E' or 'O'.
Parsed<char> parse_parity(const std::string& text);
// One slave address (unit identifier) of `range`.
Parsed<int> parse_slave(const std::string& text, Range range);
Parsed<std::chrono::milliseconds> parse_milliseconds(const std::string& text, Range range);
Parsed<int> parse_retries(const std::string& text);
Parsed<int> parse_offline_after(const std::string& text);
Parsed<std::chrono::seconds> parse_offline_retry(const std::string& text);
Parsed<std::chrono::microseconds> parse_rts_delay(const std::string& text);
// A name of rs485_modes: "kernel" or "rts".
Parsed<modbus_line::Rs485::Mode> parse_rs485_mode(const std::string& text);

// Slave addresses as a list: numbers and ranges joined by commas, "1,2,5" or "1-4,9".
// Each address of `range`, none twice; the order given is kept.
Parsed<std::vector<int>> parse_address_list(const std::string& text, Range range = rtu_slave_range);

// A host and port: "HOST:PORT", "[IPv6]:PORT" ("[::1]:502"); "HOST", "[IPv6]" or an
// IPv6 address alone ("::1") where the form has a port of its own; "PORT" alone where
// it has a host of its own.
struct Endpoint {
    std::string host;
    int port = 0;
};
struct EndpointForm {
    Range ports;
    std::optional<int> default_port;
    const char* default_host = nullptr;  // none: the text names the host
};
Parsed<Endpoint> parse_endpoint(const std::string& text, const EndpointForm& form);
// "HOST:PORT", or "[IPv6]:PORT" for a host with colons.
std::string endpoint_text(const Endpoint& endpoint);

// Where a Modbus TCP unit is: a host, its port 502 unless given.
constexpr EndpointForm modbus_tcp_form{port_range, modbus_line::default_tcp_port, nullptr};
// A serial device server, which has no port of the protocol's own: HOST:PORT.
constexpr EndpointForm device_server_form{port_range, std::nullopt, nullptr};

// A name of a line, a unit or a client: it stands in URLs, metric labels, file names,
// MQTT topic levels and Home Assistant ids.
constexpr std::size_t longest_name = 64;
// "must be 1 to 64 letters, digits, '-' or '_'"
std::string name_rule();
bool usable_name(const std::string& name);
Parsed<std::string> parse_name(const std::string& text);

}  // namespace tools

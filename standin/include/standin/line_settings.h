#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace standin {

// Addresses on a Modbus line. A serial line's slaves are 1 to 247: 0 is the broadcast
// address, 248 to 255 are reserved. Over TCP the unit identifier is any byte.
struct AddressRange {
    int lowest;
    int highest;
};
constexpr AddressRange rtu_slaves{1, 247};
constexpr AddressRange tcp_unit_ids{0, 255};

// The line settings a link starts from, and every program prints as its defaults.
constexpr int default_slave{1};
constexpr int default_baud{9600};
constexpr char default_parity{'N'};
constexpr int default_data_bits{8};
constexpr int default_stop_bits{1};
constexpr int default_tcp_port{502};
constexpr std::chrono::milliseconds default_response_timeout{500};
constexpr std::chrono::milliseconds default_byte_timeout{50};
// From the start of one round of a line's units to the start of the next.
constexpr std::chrono::milliseconds default_poll_interval{1000};

// "HOST:PORT", or "[HOST]:PORT" for a host with colons (IPv6), apart from its port.
std::string host_port_text(const std::string& host, int port);

// Where and how a Modbus link reaches its unit.
struct LinkSettings {
    enum class Transport { rtu, tcp };
    Transport transport = Transport::rtu;

    // RTU: the serial device and its line settings.
    std::string device;
    int baud = default_baud;
    char parity = default_parity;  // 'N', 'E' or 'O'
    int data_bits = default_data_bits;
    int stop_bits = default_stop_bits;

    // TCP: the unit's address.
    std::string host;
    int port = default_tcp_port;

    int slave = default_slave;  // RTU slave address, or TCP unit identifier
    std::chrono::milliseconds response_timeout = default_response_timeout;
    std::chrono::milliseconds byte_timeout = default_byte_timeout;
    // After a failed transaction on a serial line, the line must have been silent this
    // long before the next request goes out; none: the response timeout.
    std::optional<std::chrono::milliseconds> settle;

    bool is_tcp() const { return transport == Transport::tcp; }
    std::chrono::milliseconds settle_time() const { return settle.value_or(response_timeout); }

    // "RTU /dev/ttyUSB0 9600 8N1 slave 1" or "TCP 127.0.0.1:502 unit 1".
    std::string describe() const;
    // Where a TCP unit is: "127.0.0.1:502", an IPv6 address in brackets ("[::1]:502").
    std::string endpoint() const { return host_port_text(host, port); }
    // How characters go on the wire: "19200 8E1".
    std::string character_format() const;
    // True when `other` puts characters on the wire as this does: a UART at the one
    // setting garbles what is sent at the other.
    bool same_character_format(const LinkSettings& other) const;
    // Bits one character takes on the line: start, data, parity, stop.
    int bits_per_character() const;
};

}  // namespace standin

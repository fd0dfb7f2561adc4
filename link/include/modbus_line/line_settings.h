#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace modbus_line {

// Addresses on a Modbus line. A serial line's slaves are 1 to 247: 0 is the broadcast
// address, 248 to 255 are reserved. Over TCP the unit identifier is any byte: a device
// addressed by its IP address takes 255 (or 0), a gateway the slave behind it.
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
// A read that fails is sent again this many times before its cycle counts as failed.
constexpr int default_retries{0};
// After a TCP connect, before the first request.
constexpr std::chrono::milliseconds default_connect_pause{0};
// The silence that ends an RTU frame, in characters. It is the quiet time a serial line
// keeps before each request too; above 19200 baud that is a fixed 1.75 ms.
constexpr double rtu_silent_characters = 3.5;
constexpr int fixed_pause_above_baud = 19200;
constexpr std::chrono::microseconds fixed_rtu_pause{1750};
// A link that failed is opened or connected again only after its settle time, and never
// sooner than this after the failure, so that a missing device or a peer that resets is
// not asked again at once, over and over.
constexpr std::chrono::milliseconds least_reconnect_wait{100};

// "HOST:PORT", or "[HOST]:PORT" for a host with colons (IPv6), apart from its port.
std::string host_port_text(const std::string& host, int port);

// How a serial line's transceiver is switched between sending and receiving (RS-485).
struct Rs485 {
    enum class Mode {
        off,     // the adapter does it by itself, or the line is RS-232
        kernel,  // the serial driver does it (TIOCSRS485)
        rts,     // the RTS signal, raised for each request and dropped after it
    };
    Mode mode = Mode::off;
    // With rts: how long RTS is held before and after the request; none: one character
    // at the line's speed.
    std::optional<std::chrono::microseconds> rts_delay;
};

struct Rs485ModeName {
    Rs485::Mode mode;
    const char* name;
};
inline constexpr Rs485ModeName rs485_modes[] = {{Rs485::Mode::kernel, "kernel"},
                                                {Rs485::Mode::rts, "rts"}};
const char* rs485_mode_name(Rs485::Mode mode);

// Where and how a Modbus link reaches its units.
struct LinkSettings {
    enum class Transport {
        rtu,           // RTU frames on a serial device
        tcp,           // Modbus TCP
        rtu_over_tcp,  // RTU frames over a TCP connection, to a serial device server
    };
    Transport transport = Transport::rtu;

    // RTU: the serial device and its line settings (RTU over TCP: those of the serial
    // line behind the device server, for its timing).
    std::string device;
    int baud = default_baud;
    char parity = default_parity;  // 'N', 'E' or 'O'
    int data_bits = default_data_bits;
    int stop_bits = default_stop_bits;

    // TCP and RTU over TCP: where the unit, or its device server, listens.
    std::string host;
    int port = default_tcp_port;

    std::chrono::milliseconds response_timeout = default_response_timeout;
    std::chrono::milliseconds byte_timeout = default_byte_timeout;
    // After a failed transaction on a serial line, the line must have been silent this
    // long before the next request goes out; a connection is made again only this long
    // after the failure (at least least_reconnect_wait). None: the response timeout.
    std::optional<std::chrono::milliseconds> settle;
    // The quiet time the link keeps from the end of a reply (or of a failure's settle)
    // to the next request; none: the serial line's (see pause_time()), 0 on TCP.
    std::optional<std::chrono::milliseconds> pause;
    // Units that need a longer quiet time than the line's before their requests.
    std::map<int, std::chrono::milliseconds> unit_pauses;
    std::chrono::milliseconds connect_pause = default_connect_pause;
    // The adapter hears its own requests: each request's echo comes back before the reply.
    bool local_echo = false;
    Rs485 rs485;
    int retries = default_retries;

    bool is_tcp() const { return transport == Transport::tcp; }
    bool is_rtu_over_tcp() const { return transport == Transport::rtu_over_tcp; }
    // RTU frames, and a serial line's rules for them, on the device or behind a server.
    bool rtu_frames() const { return transport != Transport::tcp; }
    // The link is a TCP connection.
    bool connects() const { return transport != Transport::rtu; }
    // The addresses of the units the line can reach.
    AddressRange addresses() const { return rtu_frames() ? rtu_slaves : tcp_unit_ids; }

    std::chrono::milliseconds settle_time() const { return settle.value_or(response_timeout); }
    std::chrono::milliseconds reconnect_wait() const;
    std::chrono::microseconds pause_time() const;
    // The quiet time before a request to `slave`: the line's, or the unit's own when longer.
    std::chrono::microseconds pause_before(int slave) const;
    std::chrono::microseconds rts_delay_time() const;

    // The line as it reaches `slave` (an RTU slave address or a TCP unit identifier):
    // "RTU /dev/ttyUSB0 9600 8N1 slave 1", "TCP 127.0.0.1:502 unit 1" or
    // "RTU over TCP 10.0.0.7:4001 slave 1".
    std::string describe(int slave) const;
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

}  // namespace modbus_line

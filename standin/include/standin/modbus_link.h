#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "standin/line_settings.h"
#include "standin/modbus_master.h"

struct _modbus;

namespace standin {

// How a request failed.
enum class LinkError {
    none,
    open_failed,  // the device or the connection could not be opened
    unsupported,  // the device cannot do what the line settings ask of it (RS-485)
    timeout,      // no (complete) reply, or no echo of the request, within the timeouts
    bad_crc,      // a reply arrived with a wrong checksum
    exception,    // the unit answered with a Modbus exception
    bad_reply,    // a reply that does not answer the request (see reply_check.h)
    wrong_echo,   // a reply to the write that echoes another register, value or quantity
    collision,    // the echo of the request came back changed: another sender on the bus
    bad_request,  // a request that cannot be put on the wire
    broken,       // the link broke down (connection reset or closed, I/O error)
};

const char* link_error_name(LinkError error);

// What one request brought back.
struct LinkOutcome {
    LinkError error = LinkError::none;
    int exception_code = 0;  // for LinkError::exception
    std::string message;     // why it failed; empty on success

    // The reply by the rx_regs convention of SPModbus: the registers read; for a write
    // of one register the value echoed; for a write of several, 16 and the quantity echoed
    // (for LinkError::wrong_echo too, though it never reaches the device).
    std::vector<std::uint16_t> words;
    // For writes: the register address the unit echoed.
    int echo_address = -1;

    bool ok() const { return error == LinkError::none; }
};

// One Modbus link: RTU on a serial device, Modbus TCP, or RTU frames over TCP to a serial
// device server. It executes one request at a time and never retries. Requests go out
// as frames of its own; libmodbus frames the reply (timeouts, lengths, CRC) and every
// field of it is checked against the request.
//
// Timing. Before each request the line has been quiet for the pause (from the end of the
// last reply or settle); after a TCP connect the link waits the connect pause first.
// A reply that arrives after its request failed must never pass for the answer to a
// later one: right after a failure, RTU frames' line is read and discarded until it has
// been silent for the settle time (restarted by every byte), and a Modbus TCP connection
// is closed, so the next request connects afresh. A link that could not be opened, or
// broke, or was closed, is opened again only after the settle time (at least
// least_reconnect_wait). These waits belong to the request that failed: they are over
// when execute() returns. A reply that is complete and well-formed (an exception, a
// write's wrong echo) leaves the line quiet and costs no settle.
class ModbusLink {
public:
    explicit ModbusLink(LinkSettings settings);
    ~ModbusLink();
    ModbusLink(const ModbusLink&) = delete;
    ModbusLink& operator=(const ModbusLink&) = delete;

    const LinkSettings& settings() const { return settings_; }

    // Addresses the requests from now on to `slave`: the units of one line share its link.
    void set_slave(int slave);

    // Opens the link unless it is open: the serial device (in its RS-485 mode) or the
    // connection.
    LinkOutcome open();
    void close();
    bool is_open() const { return context_ != nullptr; }

    // Puts `request` on the wire and waits for the unit's reply. Opens the link first
    // when it is closed, keeps the pause, and flushes the input before the request goes
    // out; with local echo, reads and checks the request's echo before the reply.
    LinkOutcome execute(const ModbusRequest& request);

    // With RTU frames: reads and discards until the line has been silent for `quiet`,
    // counted from now and restarted by every byte. Nothing on TCP or a closed link.
    void read_quiet(std::chrono::milliseconds quiet);

    // Bytes read and discarded while settling, since the link was made.
    std::size_t discarded_bytes() const { return discarded_bytes_; }
    // Attempts to open the link again after it failed, since the link was made.
    std::uint64_t reconnects() const { return reconnects_; }

private:
    using Clock = std::chrono::steady_clock;

    bool is_tcp() const { return settings_.is_tcp(); }
    LinkOutcome connect();
    LinkOutcome set_up_rs485();
    void discard_until_quiet(Clock::time_point since, Clock::duration quiet_for);
    bool flush();
    bool send_frame(const std::vector<std::uint8_t>& frame);
    LinkOutcome read_echo(const ModbusRequest& request, const std::vector<std::uint8_t>& frame);
    LinkOutcome receive(const ModbusRequest& request);
    LinkOutcome fail(LinkError error, std::string message);
    // `error` is errno as the failing call left it.
    LinkOutcome fail_from_errno(int error, const std::string& doing);

    LinkSettings settings_;
    const bool keeps_pause_;  // a pause longer than none, for the line or a unit
    _modbus* context_ = nullptr;
    std::uint16_t transaction_id_ = 0;  // of the last TCP request
    // Since when the line has carried nothing: the end of the last reply or settle.
    Clock::time_point quiet_since_ = Clock::time_point::min();
    bool failed_ = false;  // the link was closed by a failure, or could not be opened
    std::uint64_t reconnects_ = 0;
    std::size_t discarded_bytes_ = 0;
    std::vector<std::uint8_t> frame_;  // the request going out, its room kept for the next
};

}  // namespace standin

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modbus_line/line_settings.h"
#include "modbus_line/request.h"

struct _modbus;

namespace modbus_line {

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

    // Opens the link unless it is open: the serial device (in its RS-485 mode) or the
    // connection. Its messages name `slave`, the unit it is opened for.
    LinkOutcome open(int slave);
    void close();
    bool is_open() const { return context_ != nullptr; }

    // Puts `request` to `slave` on the wire and waits for that unit's reply: the units of
    // one line share its link. Opens the link first when it is closed, keeps the pause
    // (the unit's own when longer), and flushes the input before the request goes out;
    // with local echo, reads and checks the request's echo before the reply.
    LinkOutcome execute(int slave, const ModbusRequest& request);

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
    LinkOutcome connect(int slave);
    LinkOutcome set_up_rs485();
    void discard_until_quiet(Clock::time_point since, Clock::duration quiet_for);
    bool flush();
    bool send_frame(const std::vector<std::uint8_t>& frame);
    LinkOutcome read_echo(const ModbusRequest& request, const std::vector<std::uint8_t>& frame);
    LinkOutcome receive(int slave, const ModbusRequest& request);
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

}  // namespace modbus_line

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace modbus_line {

enum class ModbusFunction : std::uint8_t {
    read_holding_registers = 3,
    write_single_register = 6,
    write_multiple_registers = 16,
};

// One request to a unit on a Modbus line; the unit's address goes beside it, to the link
// that carries it out.
struct ModbusRequest {
    ModbusFunction function = ModbusFunction::read_holding_registers;
    int address = 0;           // first register
    int count = 0;             // registers read or written; 1 for a single write
    std::vector<int> values;   // the words written, as they were given; empty for reads
};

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

    // The reply's words: the registers read; for a write of one register the value
    // echoed; for a write of several, 16 and the quantity echoed (for
    // LinkError::wrong_echo too: what the unit echoed).
    std::vector<std::uint16_t> words;
    // For writes: the register address the unit echoed.
    int echo_address = -1;

    bool ok() const { return error == LinkError::none; }
};

}  // namespace modbus_line

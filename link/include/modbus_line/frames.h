#pragma once
// The frames of a Modbus line, for the link that sends requests and reads replies and for
// the simulated unit that reads requests and frames replies: the layouts, the byte order,
// the CRC and the TCP header, how messages name a request, and the timing of an RTU line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus_line/line_settings.h"  // rtu_silent_characters

namespace modbus_line {

struct ModbusRequest;  // request.h

// An RTU character on the wire: start, 8 data, parity or a second stop bit, stop. The
// simulator paces its line at this, whatever its parity.
constexpr int rtu_character_bits = 11;

// The time `characters` and `silent_intervals` frame ends take on a line of `baud` whose
// characters are `character_bits` long.
double rtu_line_microseconds(double characters, double silent_intervals, int character_bits,
                             int baud);

// Modbus puts its words on the wire most significant byte first.
inline std::uint16_t be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline void put_be16(std::vector<std::uint8_t>& frame, int value)
{
    frame.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline void put_be16_at(std::vector<std::uint8_t>& frame, std::size_t at, int value)
{
    frame[at] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
    frame[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

// The CRC that ends every RTU frame (polynomial 0xA001, start 0xFFFF); it goes on the
// wire low byte first.
std::uint16_t rtu_crc16(const std::uint8_t* bytes, std::size_t length);

// `frame` (slave address and PDU) with its CRC appended.
std::vector<std::uint8_t> with_rtu_crc(std::vector<std::uint8_t> frame);

// True when the last two of `length` bytes are the CRC of those before them.
bool rtu_crc_matches(const std::uint8_t* frame, std::size_t length);

// The most registers one request reads or writes.
constexpr int max_read_registers = 125;
constexpr int max_write_registers = 123;

// Set in the function code of an exception reply.
constexpr int exception_bit = 0x80;
// Exception codes a line's master acts on: a busy unit may be asked again after a pause;
// a Modbus TCP gateway answers for a unit behind it that is not there (path unavailable)
// or did not answer (target failed to respond).
constexpr int server_busy_exception = 0x06;
constexpr int gateway_path_exception = 0x0A;
constexpr int gateway_target_exception = 0x0B;

// Around the PDU of an RTU frame: the slave address before it, the CRC after it.
constexpr std::size_t rtu_frame_overhead = 3;
// The TCP header: transaction, protocol, length, unit; the length counts the bytes from
// the unit on.
constexpr std::size_t mbap_header_bytes = 7;
constexpr std::size_t mbap_counted_from = 6;

//   read     | 3  | address | quantity |
//   write    | 6  | address | value    |
//            | 16 | address | quantity | byte count | values... |
std::vector<std::uint8_t> request_pdu(const ModbusRequest& request);
std::size_t request_pdu_bytes(const ModbusRequest& request);

// Reply PDUs:
//   exception   | function + 0x80 | code |
//   read        | 3 | byte count | words... |
//   write       | 6 or 16 | address | value or quantity |   (the request's first 5 bytes)
constexpr std::size_t exception_pdu_bytes = 2;
constexpr std::size_t write_echo_pdu_bytes = 5;
constexpr std::size_t read_reply_pdu_bytes(std::size_t registers) { return 2 + 2 * registers; }
std::vector<std::uint8_t> exception_pdu(int function, int code);
std::vector<std::uint8_t> read_reply_pdu(const std::vector<std::uint16_t>& words);

//   RTU | slave | PDU | CRC |
std::vector<std::uint8_t> rtu_frame(int slave, const std::vector<std::uint8_t>& pdu);
//   TCP | transaction | protocol 0 | length | unit | PDU |
std::vector<std::uint8_t> tcp_frame(int transaction, int unit, const std::vector<std::uint8_t>& pdu);

// The same frames of a request made in `frame`, in place of what it held: a link that
// keeps one buffer for its requests allocates nothing for them once it has room.
void make_rtu_request(std::vector<std::uint8_t>& frame, int slave, const ModbusRequest& request);
void make_tcp_request(std::vector<std::uint8_t>& frame, int transaction, int unit,
                      const ModbusRequest& request);

// The length of the RTU request frame that begins at `frame`, from its function code (and
// for a write of several, its byte count); 0 while the `available` bytes do not tell, and
// for a function other than the standard reads and writes.
std::size_t rtu_request_length(const std::uint8_t* frame, std::size_t available);

// How messages name a request: "read of 19 registers from 0", "write to register 1",
// "write of 2 registers from 20"; another function: "request with function 5".
std::string request_text(int function, int address, int count);
std::string request_text(const ModbusRequest& request);

}  // namespace modbus_line

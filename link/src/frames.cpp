#include "modbus_line/frames.h"

#include "modbus_line/request.h"

namespace modbus_line {
namespace {

constexpr int code(ModbusFunction function) { return static_cast<int>(function); }
constexpr int read_holding_registers = code(ModbusFunction::read_holding_registers);
constexpr int write_single_register = code(ModbusFunction::write_single_register);
constexpr int write_multiple_registers = code(ModbusFunction::write_multiple_registers);

// The other standard functions of the data model: a unit that takes none of them still
// finds where their frames end.
constexpr int read_coils = 1;
constexpr int read_discrete_inputs = 2;
constexpr int read_input_registers = 4;
constexpr int write_single_coil = 5;
constexpr int write_multiple_coils = 15;

// The request's PDU (laid out in frames.h) after what `frame` holds.
void put_request_pdu(std::vector<std::uint8_t>& frame, const ModbusRequest& request)
{
    frame.push_back(static_cast<std::uint8_t>(request.function));
    put_be16(frame, request.address);
    switch (request.function) {
    case ModbusFunction::read_holding_registers: put_be16(frame, request.count); break;
    case ModbusFunction::write_single_register: put_be16(frame, request.values[0]); break;
    case ModbusFunction::write_multiple_registers:
        put_be16(frame, request.count);
        frame.push_back(static_cast<std::uint8_t>(request.count * 2));
        for (const int value : request.values) put_be16(frame, value);
        break;
    }
}

void put_rtu_crc(std::vector<std::uint8_t>& frame)
{
    const std::uint16_t crc = rtu_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

//   | transaction | protocol 0 | length | unit |
void put_mbap(std::vector<std::uint8_t>& frame, int transaction, int unit, std::size_t pdu_bytes)
{
    put_be16(frame, transaction);
    put_be16(frame, 0);  // protocol: Modbus
    put_be16(frame, static_cast<int>(mbap_header_bytes - mbap_counted_from + pdu_bytes));
    frame.push_back(static_cast<std::uint8_t>(unit));
}

}  // namespace

double rtu_line_microseconds(double characters, double silent_intervals, int character_bits,
                             int baud)
{
    return (characters + rtu_silent_characters * silent_intervals) * character_bits * 1e6 / baud;
}

std::uint16_t rtu_crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::vector<std::uint8_t> with_rtu_crc(std::vector<std::uint8_t> frame)
{
    put_rtu_crc(frame);
    return frame;
}

bool rtu_crc_matches(const std::uint8_t* frame, std::size_t length)
{
    if (length < 2) return false;
    const std::uint16_t crc = rtu_crc16(frame, length - 2);
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

std::vector<std::uint8_t> request_pdu(const ModbusRequest& request)
{
    std::vector<std::uint8_t> pdu;
    pdu.reserve(request_pdu_bytes(request));
    put_request_pdu(pdu, request);
    return pdu;
}

std::size_t request_pdu_bytes(const ModbusRequest& request)
{
    if (request.function == ModbusFunction::write_multiple_registers)
        return 6 + 2 * request.values.size();
    return 5;
}

std::vector<std::uint8_t> exception_pdu(int function, int code)
{
    return {static_cast<std::uint8_t>(function | exception_bit), static_cast<std::uint8_t>(code)};
}

std::vector<std::uint8_t> read_reply_pdu(const std::vector<std::uint16_t>& words)
{
    std::vector<std::uint8_t> pdu{static_cast<std::uint8_t>(read_holding_registers),
                                  static_cast<std::uint8_t>(2 * words.size())};
    for (const std::uint16_t word : words) put_be16(pdu, word);
    return pdu;
}

std::vector<std::uint8_t> rtu_frame(int slave, const std::vector<std::uint8_t>& pdu)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(rtu_frame_overhead + pdu.size());
    frame.push_back(static_cast<std::uint8_t>(slave));
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    put_rtu_crc(frame);
    return frame;
}

std::vector<std::uint8_t> tcp_frame(int transaction, int unit, const std::vector<std::uint8_t>& pdu)
{
    std::vector<std::uint8_t> frame;
    frame.reserve(mbap_header_bytes + pdu.size());
    put_mbap(frame, transaction, unit, pdu.size());
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    return frame;
}

void make_rtu_request(std::vector<std::uint8_t>& frame, int slave, const ModbusRequest& request)
{
    frame.clear();
    frame.push_back(static_cast<std::uint8_t>(slave));
    put_request_pdu(frame, request);
    put_rtu_crc(frame);
}

void make_tcp_request(std::vector<std::uint8_t>& frame, int transaction, int unit,
                      const ModbusRequest& request)
{
    frame.clear();
    put_mbap(frame, transaction, unit, request_pdu_bytes(request));
    put_request_pdu(frame, request);
}

//   | address | function | first | quantity | byte count | values... | CRC |
std::size_t rtu_request_length(const std::uint8_t* frame, std::size_t available)
{
    if (available < 2) return 0;
    switch (frame[1]) {
    case read_coils:
    case read_discrete_inputs:
    case read_holding_registers:
    case read_input_registers:
    case write_single_coil:
    case write_single_register:
        return 8;
    case write_multiple_coils:
    case write_multiple_registers:
        return available < 7 ? 0 : 9 + std::size_t{frame[6]};
    default:
        return 0;
    }
}

std::string request_text(int function, int address, int count)
{
    switch (function) {
    case read_holding_registers:
        return "read of " + std::to_string(count) + " registers from " + std::to_string(address);
    case write_single_register:
        return "write to register " + std::to_string(address);
    case write_multiple_registers:
        return "write of " + std::to_string(count) + " registers from " + std::to_string(address);
    default:
        return "request with function " + std::to_string(function);
    }
}

std::string request_text(const ModbusRequest& request)
{
    return request_text(static_cast<int>(request.function), request.address, request.count);
}

}  // namespace modbus_line

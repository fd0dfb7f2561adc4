#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modbus_line/request.h"

namespace modbus_line {

// Each check compares one field of a reply with what its request asks for. It gives
// nothing when they agree, else what the unit answered instead, as a phrase that
// follows "wrong reply to the ...: ". Reads and writes, RTU and TCP share them.
using Mismatch = std::optional<std::string>;

Mismatch check_unit(int asked, int answered);
// The function of the request, or its exception form (function + 0x80).
Mismatch check_function(int asked, int answered);
// A read's byte count is two bytes a register, and that many bytes follow it.
Mismatch check_byte_count(int quantity, int byte_count, std::size_t data_bytes);
// The bytes of a reply's PDU after the function code, where their number is fixed.
Mismatch check_pdu_length(std::size_t expected, std::size_t answered);
Mismatch check_echo_address(int asked, int answered);
Mismatch check_echo_value(int written, int answered);
Mismatch check_echo_quantity(int asked, int answered);
// TCP's MBAP header: the transaction of the request, protocol 0 (Modbus), and a length
// that counts the bytes that follow it (unit id and PDU).
Mismatch check_transaction_id(int sent, int answered);
Mismatch check_protocol_id(int answered);
Mismatch check_mbap_length(int announced, std::size_t following);

// A reply's PDU checked against its request: the words as LinkOutcome::words holds them
// (request.h), or an exception, or what did not match. A write's reply of the right form
// whose echo names another register, value or quantity is a wrong echo: the unit
// answered this write, but not with what was written.
struct CheckedReply {
    enum class Kind { answer, exception, wrong_echo, mismatch };
    Kind kind = Kind::mismatch;
    int exception_code = 0;           // Kind::exception
    std::string mismatch;             // Kind::mismatch and Kind::wrong_echo
    std::vector<std::uint16_t> words; // Kind::answer and Kind::wrong_echo (what was echoed)
    int echo_address = -1;            // the same, writes
};

// `pdu`: the function code and what follows it, `length` bytes.
CheckedReply check_pdu(const ModbusRequest& request, const std::uint8_t* pdu, std::size_t length);

// The MBAP header of a TCP reply of `length` bytes (header included) against the
// request's transaction id and unit id.
Mismatch check_mbap(int transaction_id, int unit, const std::uint8_t* adu, std::size_t length);

}  // namespace modbus_line

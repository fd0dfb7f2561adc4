// The frames the link sends and the simulated unit reads: exact bytes, where a request
// frame ends, and how messages name a request.
#include <gtest/gtest.h>

#include "modbus_line/frames.h"
#include "standin/modbus_master.h"

using modbus_line::ModbusFunction;
using modbus_line::ModbusRequest;
using Bytes = std::vector<std::uint8_t>;

namespace {

ModbusRequest request(ModbusFunction function, int address, std::vector<int> values, int count)
{
    ModbusRequest r;
    r.function = function;
    r.address = address;
    r.count = count;
    r.values = std::move(values);
    return r;
}

}  // namespace

// Each request in its RTU frame (CRC low byte first) and its TCP frame (the header's
// length counts the unit and the PDU), the same made in a buffer that held another frame,
// and the RTU frame's length read back from its first bytes as the unit reads it.
TEST(Frames, RequestsOnTheWire)
{
    Bytes buffer(40, 0xEE);
    struct Case {
        ModbusRequest request;
        Bytes rtu;
    } cases[] = {
        {request(ModbusFunction::read_holding_registers, 0, {}, 19),
         {0x01, 0x03, 0x00, 0x00, 0x00, 0x13, 0x04, 0x07}},
        {request(ModbusFunction::write_multiple_registers, 20, {7, 8}, 2),
         {0x01, 0x10, 0x00, 0x14, 0x00, 0x02, 0x04, 0x00, 0x07, 0x00, 0x08, 0x43, 0x57}},
    };
    for (const Case& c : cases) {
        const Bytes pdu = modbus_line::request_pdu(c.request);
        EXPECT_EQ(modbus_line::rtu_frame(1, pdu), c.rtu);
        EXPECT_EQ(pdu.size(), modbus_line::request_pdu_bytes(c.request));
        EXPECT_TRUE(modbus_line::rtu_crc_matches(c.rtu.data(), c.rtu.size()));
        Bytes spoilt = c.rtu;
        spoilt[2] ^= 1;
        EXPECT_FALSE(modbus_line::rtu_crc_matches(spoilt.data(), spoilt.size()));
        EXPECT_EQ(modbus_line::rtu_request_length(c.rtu.data(), c.rtu.size()), c.rtu.size());

        Bytes tcp{0x12, 0x34, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(pdu.size() + 1), 0x05};
        for (const std::uint8_t byte : pdu) tcp.push_back(byte);
        EXPECT_EQ(modbus_line::tcp_frame(0x1234, 5, pdu), tcp);

        modbus_line::make_rtu_request(buffer, 1, c.request);
        EXPECT_EQ(buffer, c.rtu);
        modbus_line::make_tcp_request(buffer, 0x1234, 5, c.request);
        EXPECT_EQ(buffer, tcp);
    }
}

// Where a request frame ends, by its function code: 8 bytes for the reads and single
// writes of every kind, 9 and the byte count for writes of several; unknown while the
// bytes that tell have not come, and for functions the data model does not have.
TEST(Frames, RequestLengthByFunction)
{
    struct Case {
        Bytes start;
        std::size_t length;
    } cases[] = {
        {{0x01}, 0},
        {{0x01, 0x01}, 8},
        {{0x01, 0x04}, 8},
        {{0x01, 0x05}, 8},
        {{0x01, 0x06}, 8},
        {{0x01, 0x10, 0x00, 0x14, 0x00, 0x02}, 0},
        {{0x01, 0x10, 0x00, 0x14, 0x00, 0x02, 0x04}, 13},
        {{0x01, 0x0F, 0x00, 0x00, 0x00, 0x09, 0x02}, 11},
        {{0x01, 0x11}, 0},
        {{0x01, 0x83}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(modbus_line::rtu_request_length(c.start.data(), c.start.size()), c.length)
            << int{c.start.back()};
}

// Replies as the unit frames them: a read's byte count and words, an exception's code
// under the function with its high bit set.
TEST(Frames, ReplyPdus)
{
    EXPECT_EQ(modbus_line::read_reply_pdu({0x1234, 0xFFCE}),
              (Bytes{0x03, 0x04, 0x12, 0x34, 0xFF, 0xCE}));
    EXPECT_EQ(modbus_line::read_reply_pdu({0x1234}).size(), modbus_line::read_reply_pdu_bytes(1));
    EXPECT_EQ(modbus_line::exception_pdu(6, 2), (Bytes{0x86, 0x02}));
    EXPECT_EQ(modbus_line::exception_pdu(6, 2).size(), modbus_line::exception_pdu_bytes);
}

// The names messages give requests, the simulator's for functions it does not take too.
TEST(Frames, RequestTexts)
{
    EXPECT_EQ(modbus_line::request_text(request(ModbusFunction::read_holding_registers, 0, {}, 19)),
              "read of 19 registers from 0");
    EXPECT_EQ(modbus_line::request_text(request(ModbusFunction::write_single_register, 1, {5}, 1)),
              "write to register 1");
    EXPECT_EQ(
        modbus_line::request_text(request(ModbusFunction::write_multiple_registers, 20, {7, 8}, 2)),
        "write of 2 registers from 20");
    EXPECT_EQ(modbus_line::request_text(5, 0, 1), "request with function 5");
}

// The time a poll cycle takes at least on a 9600-baud line of 11-bit characters: its 159
// characters and 10 silent intervals of 3.5 characters.
TEST(Frames, LineTime)
{
    EXPECT_NEAR(modbus_line::rtu_line_microseconds(159, 10, modbus_line::rtu_character_bits, 9600),
                222291.67, 0.01);
}

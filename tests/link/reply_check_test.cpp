// Every reply is checked against its request, field by field, before its words reach a
// device: what each check lets through and what it names when the unit answered
// something else.
#include <gtest/gtest.h>

#include "modbus_line/reply_check.h"

using modbus_line::CheckedReply;
using modbus_line::ModbusFunction;
using modbus_line::ModbusRequest;
using Bytes = std::vector<std::uint8_t>;

namespace {

ModbusRequest read(int address, int count)
{
    ModbusRequest r;
    r.address = address;
    r.count = count;
    return r;
}

ModbusRequest write(ModbusFunction function, int address, std::vector<int> values)
{
    ModbusRequest r;
    r.function = function;
    r.address = address;
    r.count = static_cast<int>(values.size());
    r.values = std::move(values);
    return r;
}

struct PduCase {
    const char* name;
    ModbusRequest request;
    Bytes pdu;
    CheckedReply::Kind kind;
    std::string mismatch;  // Kind::mismatch, wrong_echo: the text; Kind::exception: the code
    std::vector<std::uint16_t> words;
};

}  // namespace

// A PDU passes only when its function, byte count and echo answer the request; it then
// gives the words of the rx_regs convention, or the exception the unit raised. A write's
// reply of the right form that echoes another register, value or quantity is a wrong
// echo, apart from the other faults, and keeps what the unit echoed.
TEST(ReplyCheck, PduAgainstItsRequest)
{
    const auto read_30 = read(30, 2);
    const auto write_0 = write(ModbusFunction::write_single_register, 0, {250});
    const auto write_20 = write(ModbusFunction::write_multiple_registers, 20, {7, 8, 9});
    using K = CheckedReply::Kind;
    const PduCase cases[] = {
        {"read", read_30, {3, 4, 0x12, 0x34, 0xFF, 0xCE}, K::answer, "", {0x1234, 0xFFCE}},
        {"read refused", read_30, {0x83, 2}, K::exception, "2", {}},
        {"read answered by another function", read_30, {4, 4, 0, 1, 0, 2}, K::mismatch,
         "the unit answered with function 4, not 3", {}},
        {"write refused in the form of another function", write_0, {0x83, 2}, K::mismatch,
         "the unit answered with function 131, not 6", {}},
        {"a register too few", read_30, {3, 2, 0, 1}, K::mismatch,
         "the unit answered with 2 bytes of registers, not 4", {}},
        {"a register too many", read_30, {3, 6, 0, 1, 0, 2, 0, 3}, K::mismatch,
         "the unit answered with 6 bytes of registers, not 4", {}},
        {"a byte more than announced", read_30, {3, 4, 0, 1, 0, 2, 9}, K::mismatch,
         "the unit announced 4 bytes of registers and sent 5", {}},
        {"no byte count", read_30, {3}, K::mismatch, "the unit answered without a byte count", {}},
        {"single write echoed", write_0, {6, 0, 0, 0, 250}, K::answer, "", {250}},
        {"single write echoed for another register", write_0, {6, 0, 1, 0, 250}, K::wrong_echo,
         "the unit answered for register 1, not 0", {250}},
        {"single write echoed with another value", write_0, {6, 0, 0, 0, 251}, K::wrong_echo,
         "the unit echoed the value 251, not 250", {251}},
        {"single write echo cut short", write_0, {6, 0, 0, 0}, K::mismatch,
         "the unit answered with 3 bytes after the function, not 4", {}},
        {"multiple write echoed", write_20, {16, 0, 20, 0, 3}, K::answer, "", {16, 3}},
        {"multiple write echoed from another register", write_20, {16, 0, 21, 0, 3}, K::wrong_echo,
         "the unit answered for register 21, not 20", {16, 3}},
        {"multiple write echoed with another quantity", write_20, {16, 0, 20, 0, 2}, K::wrong_echo,
         "the unit answered for 2 registers, not 3", {16, 2}},
        {"exception with a byte too many", write_20, {0x90, 4, 0}, K::mismatch,
         "the unit answered with 2 bytes after the function, not 1", {}},
    };
    for (const PduCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CheckedReply reply = modbus_line::check_pdu(c.request, c.pdu.data(), c.pdu.size());
        EXPECT_EQ(reply.kind, c.kind) << reply.mismatch;
        EXPECT_EQ(reply.words, c.words);
        if (c.kind == K::mismatch || c.kind == K::wrong_echo) {
            EXPECT_EQ(reply.mismatch, c.mismatch);
        }
        if (c.kind == K::exception) {
            EXPECT_EQ(std::to_string(reply.exception_code), c.mismatch);
        }
    }
}

// A TCP reply's header must carry the request's transaction and unit, protocol 0, and a
// length that counts exactly the bytes after it.
TEST(ReplyCheck, TcpHeader)
{
    // Transaction 0x0102, unit 1, the PDU of a read of one register.
    const Bytes good{0x01, 0x02, 0, 0, 0, 5, 1, 3, 2, 0, 7};
    struct Case {
        const char* name;
        std::size_t at;  // the byte changed
        std::uint8_t value;
        std::size_t length;
        std::string mismatch;
    } cases[] = {
        {"as sent", 0, 0x01, good.size(), ""},
        {"another transaction", 1, 0x01, good.size(), "the unit answered transaction 257, not 258"},
        {"protocol 1", 3, 1, good.size(), "the unit answered with protocol 1, not 0 (Modbus)"},
        {"protocol 256", 2, 1, good.size(), "the unit answered with protocol 256, not 0 (Modbus)"},
        {"length one more", 5, 6, good.size(), "the unit's header announced 6 bytes, and 5 followed"},
        {"length one less", 5, 4, good.size(), "the unit's header announced 4 bytes, and 5 followed"},
        {"another unit", 6, 2, good.size(), "unit 2 answered, not 1"},
        {"cut in the header", 0, 0x01, 6, "the unit answered with 6 bytes, less than a header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes adu = good;
        adu[c.at] = c.value;
        const modbus_line::Mismatch m = modbus_line::check_mbap(0x0102, 1, adu.data(), c.length);
        EXPECT_EQ(m.value_or(""), c.mismatch);
    }
}

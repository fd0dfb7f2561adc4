// The wire budget: what an exchange puts on a serial line and the least time it takes.
#include <gtest/gtest.h>

#include "modbus_line/wire_budget.h"

using modbus_line::LinkError;
using modbus_line::LinkOutcome;
using modbus_line::ModbusFunction;
using modbus_line::ModbusRequest;

namespace {

ModbusRequest request(ModbusFunction function, int count)
{
    ModbusRequest r;
    r.function = function;
    r.count = count;
    if (function != ModbusFunction::read_holding_registers) r.values.assign(count, 0);
    return r;
}

LinkOutcome outcome(LinkError error, std::size_t words)
{
    LinkOutcome o;
    o.error = error;
    o.words.assign(words, 0);
    return o;
}

}  // namespace

// RTU frame sizes: read request 8, reply 5 + 2n; writes 8 or 9 + 2n, their replies 8;
// an exception reply 5; no reply counts nothing and leaves one frame.
TEST(WireBudget, TransactionSizes)
{
    struct Case {
        ModbusRequest request;
        LinkOutcome outcome;
        std::size_t characters;
        std::size_t frames;
    } cases[] = {
        {request(ModbusFunction::read_holding_registers, 19), outcome(LinkError::none, 19), 8 + 43,
         2},
        {request(ModbusFunction::read_holding_registers, 1), outcome(LinkError::none, 1), 8 + 7, 2},
        {request(ModbusFunction::write_single_register, 1), outcome(LinkError::none, 1), 8 + 8, 2},
        {request(ModbusFunction::write_multiple_registers, 3), outcome(LinkError::none, 2), 15 + 8,
         2},
        {request(ModbusFunction::read_holding_registers, 8), outcome(LinkError::exception, 0),
         8 + 5, 2},
        {request(ModbusFunction::read_holding_registers, 8), outcome(LinkError::timeout, 0), 8, 1},
        {request(ModbusFunction::read_holding_registers, 8), outcome(LinkError::open_failed, 0), 0,
         0},
    };
    for (const Case& c : cases) {
        const modbus_line::WireBudget budget = modbus_line::transaction_budget(c.request, c.outcome);
        EXPECT_EQ(budget.characters, c.characters);
        EXPECT_EQ(budget.frames, c.frames);
    }
}

// The least time of a full poll cycle (159 characters, 10 frames) by line settings:
// characters and silent intervals of 3.5 characters, at the bits one character takes.
TEST(WireBudget, MinimumTimeOfACycle)
{
    const modbus_line::WireBudget cycle{159, 10};
    struct Case {
        int baud;
        char parity;
        int stop_bits;
        int bits;
        double ms;
    } cases[] = {
        {9600, 'E', 1, 11, 222.2917},
        {9600, 'N', 2, 11, 222.2917},
        {9600, 'N', 1, 10, 202.0833},
        {19200, 'O', 1, 11, 111.1458},
    };
    for (const Case& c : cases) {
        modbus_line::LinkSettings settings;
        settings.baud = c.baud;
        settings.parity = c.parity;
        settings.stop_bits = c.stop_bits;
        EXPECT_EQ(settings.bits_per_character(), c.bits);
        EXPECT_NEAR(cycle.minimum_ms(settings), c.ms, 1e-3);
    }
}

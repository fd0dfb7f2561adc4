#include "standin/wire_budget.h"

namespace standin {

double WireBudget::minimum_ms(const LinkSettings& settings) const
{
    const double silent_characters = 3.5 * static_cast<double>(frames);
    const double bits = (static_cast<double>(characters) + silent_characters) *
                        settings.bits_per_character();
    return bits * 1000.0 / settings.baud;
}

std::size_t rtu_request_bytes(const ModbusRequest& request)
{
    if (request.function == ModbusFunction::write_multiple_registers)
        return 9 + 2 * request.values.size();
    return 8;
}

std::size_t rtu_reply_bytes(const ModbusRequest& request, const LinkOutcome& outcome)
{
    if (outcome.error == LinkError::exception) return 5;
    if (!outcome.ok()) return 0;
    if (request.function == ModbusFunction::read_holding_registers)
        return 5 + 2 * outcome.words.size();
    return 8;
}

WireBudget transaction_budget(const ModbusRequest& request, const LinkOutcome& outcome)
{
    WireBudget budget;
    if (outcome.error == LinkError::open_failed || outcome.error == LinkError::bad_request)
        return budget;  // nothing went out
    const std::size_t reply = rtu_reply_bytes(request, outcome);
    budget.characters = rtu_request_bytes(request) + reply;
    // A read of two registers that succeeds counts 8 + 9 = 17 characters in 2 frames; without a
    // reply, 8 in 1.
    budget.frames = reply > 0 ? 2 : 1;
    return budget;
}

}  // namespace standin

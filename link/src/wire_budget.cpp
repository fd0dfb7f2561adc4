#include "modbus_line/wire_budget.h"

#include "modbus_line/frames.h"

namespace modbus_line {

double WireBudget::minimum_ms(const LinkSettings& settings) const
{
    return rtu_line_microseconds(static_cast<double>(characters), static_cast<double>(frames),
                                 settings.bits_per_character(), settings.baud) /
           1000.0;
}

std::size_t rtu_request_bytes(const ModbusRequest& request)
{
    return rtu_frame_overhead + request_pdu_bytes(request);
}

std::size_t rtu_reply_bytes(const ModbusRequest& request, const LinkOutcome& outcome)
{
    if (outcome.error == LinkError::exception) return rtu_frame_overhead + exception_pdu_bytes;
    if (!outcome.ok()) return 0;
    if (request.function == ModbusFunction::read_holding_registers)
        return rtu_frame_overhead + read_reply_pdu_bytes(outcome.words.size());
    return rtu_frame_overhead + write_echo_pdu_bytes;
}

WireBudget transaction_budget(const ModbusRequest& request, const LinkOutcome& outcome)
{
    WireBudget budget;
    if (outcome.error == LinkError::open_failed || outcome.error == LinkError::bad_request)
        return budget;  // nothing went out
    const std::size_t reply = rtu_reply_bytes(request, outcome);
    budget.characters = rtu_request_bytes(request) + reply;
    budget.frames = reply > 0 ? 2 : 1;
    return budget;
}

}  // namespace modbus_line

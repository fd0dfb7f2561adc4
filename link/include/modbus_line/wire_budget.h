#pragma once

#include <cstddef>

#include "modbus_line/line_settings.h"
#include "modbus_line/request.h"

namespace modbus_line {

// What an exchange puts on a serial line, in RTU framing (address, PDU, CRC):
//   read request 8 bytes, read reply 5 + 2n, write reply 8, exception reply 5,
//   write of one register 8, write of n registers 9 + 2n.
struct WireBudget {
    std::size_t characters = 0;  // bytes of requests and replies
    std::size_t frames = 0;      // each frame is followed by a silent interval (frames.h)

    // The least time the exchange takes on a line with `settings` (baud, bits per character).
    double minimum_ms(const LinkSettings& settings) const;

    WireBudget& operator+=(const WireBudget& other)
    {
        characters += other.characters;
        frames += other.frames;
        return *this;
    }
};

std::size_t rtu_request_bytes(const ModbusRequest& request);

// The reply to `request` as `outcome` describes it: none when no reply arrived.
std::size_t rtu_reply_bytes(const ModbusRequest& request, const LinkOutcome& outcome);

// The request and the reply it got.
WireBudget transaction_budget(const ModbusRequest& request, const LinkOutcome& outcome);

}  // namespace modbus_line

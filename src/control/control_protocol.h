#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "device/hr31vnt_data.h"

namespace hr31vnt::control {

// Request codes the device handles itself. A request that writes leaves its own code in
// current_tab as the tag of its write; 310 and 320 leave theirs while they read their
// payload. Every other code reads back control_result.
inline constexpr int power_on = 100;
inline constexpr int power_off = 102;
inline constexpr int setpoint = 106;
inline constexpr int raw_single = 206;
inline constexpr int raw_multiple = 210;
inline constexpr int setpoint_by_identifier = 310;
inline constexpr int power_by_identifier = 320;
inline constexpr int document_text = 801;
inline constexpr int document_reference = 803;
// Any code the device does not handle itself reads back control_result; this is one.
inline constexpr int result_read_back = 0;

// control_result: the outcome of the last control write.
inline constexpr std::int32_t result_pending = -1;  // outstanding, or never judged
inline constexpr std::int32_t result_confirmed = 1;
inline constexpr std::int32_t result_mismatch = 3;

// The unit's registers that the commands write; the status block starts at register 0.
inline constexpr int power_switch_register = 0;
inline constexpr int setpoint_register = 1;
static_assert(offsetof(HR31VNT_Status_t, power_switch) == 2 * power_switch_register);
static_assert(offsetof(HR31VNT_Status_t, ret_temp_set) == 2 * setpoint_register);

// The return-air setpoint the unit accepts, in degrees.
inline constexpr int setpoint_min = 15;
inline constexpr int setpoint_max = 35;

// What word 0 of the answer to a multiple-register write holds: the function code.
inline constexpr std::int32_t write_multiple_function = 16;

// The two signal identifiers of the northbound catalogue that name one command.
using IdentifierPair = std::array<std::string_view, 2>;

// True when `text` is one of the pair: whole text, same length, same case.
constexpr bool names(const IdentifierPair& pair, std::string_view text)
{
    return text == pair[0] || text == pair[1];
}

inline constexpr IdentifierPair setpoint_identifiers{"6016A2101001", "150800310010"};

// One power command: its request code (also the tag of its write), the value written
// to the power switch, and its identifiers.
struct PowerCommand {
    int code;
    int value;
    IdentifierPair identifiers;
};

inline constexpr std::array<PowerCommand, 2> power_commands{{
    {power_on, 1, {"601500201001", "140800280010"}},
    {power_off, 0, {"601500200001", "140800300010"}},
}};

// The bytes a request may write to its output: output_cap as a byte count, a negative
// capacity giving no room at all.
constexpr std::size_t output_room(int output_cap)
{
    return output_cap > 0 ? static_cast<std::size_t>(output_cap) : 0;
}

// The 16-bit word at byte `offset` of a payload, in host byte order; any alignment.
inline std::uint16_t word_at(const void* payload, std::size_t offset)
{
    std::uint16_t word;
    std::memcpy(&word, static_cast<const unsigned char*>(payload) + offset, sizeof word);
    return word;
}

}  // namespace hr31vnt::control

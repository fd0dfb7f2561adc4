// The requests that carry their command in the payload's words and start a write.
#include <cstdint>
#include <cstring>
#include <vector>

#include "control/control_protocol.h"
#include "device/hr31vnt.h"

namespace control = hr31vnt::control;

void HR31VNT::begin_write(tab_type tag)
{
    current_tab = tag;
    control_result = control::result_pending;
    QDXSPDevice::OpenPort();
}

void HR31VNT::write_single(int reg, std::int32_t value)
{
    pending_value = value;
    modbus_write_register(reg, pending_value);
}

// 100 and 102: the power switch, then the host's own handling.
int HR31VNT::power_request(const ControlRequest& request, int code)
{
    for (const control::PowerCommand& command : control::power_commands) {
        if (command.code == code) {
            begin_write(command.code);
            write_single(control::power_switch_register, command.value);
        }
    }
    return pass_through(request);
}

// 106: | degrees (15 to 35) |, exactly one word; the setpoint is written in tenths.
int HR31VNT::setpoint_request(const ControlRequest& request)
{
    if (request.input_len != 2) return -1;
    const std::uint16_t degrees = control::word_at(request.input, 0);
    if (degrees < control::setpoint_min || degrees > control::setpoint_max) return -1;
    begin_write(control::setpoint);
    write_single(control::setpoint_register, degrees * 10);
    return pass_through(request);
}

// 206: | address | value |; neither is tested. A shorter payload is refused untouched.
int HR31VNT::raw_single_request(const ControlRequest& request)
{
    if (request.input_len < 4) return -1;
    begin_write(control::raw_single);
    write_single(control::word_at(request.input, 0), control::word_at(request.input, 2));
    return 0;
}

// 210: | address | value 1 | ... | value n |, n = input_len / 2 - 1, an odd last byte
// ignored. Without at least one value word the payload is refused untouched.
int HR31VNT::raw_multiple_request(const ControlRequest& request)
{
    if (request.input_len < 4) return -1;
    begin_write(control::raw_multiple);
    const int count = request.input_len / 2 - 1;
    pending_value = count;
    const int first = control::word_at(request.input, 0);
    const auto* values = static_cast<const unsigned char*>(request.input) + 2;
    if (reinterpret_cast<std::uintptr_t>(values) % alignof(unsigned short) == 0) {
        modbus_write_registers(first, count, reinterpret_cast<const unsigned short*>(values));
        return 0;
    }
    // The caller's payload may start at any byte; the master reads the words as words.
    std::vector<unsigned short> aligned(static_cast<std::size_t>(count));
    std::memcpy(aligned.data(), values, aligned.size() * sizeof aligned[0]);
    modbus_write_registers(first, count, aligned.data());
    return 0;
}

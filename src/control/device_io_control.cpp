#include <cstring>
#include <iostream>

#include "control/control_protocol.h"
#include "device/diagnostic_line.h"
#include "device/hr31vnt.h"

namespace control = hr31vnt::control;

int HR31VNT::DeviceIoControl(int code, const void* input, int input_len, void* output,
                             int output_cap, int& output_len)
{
    // Every request is logged, refused ones too, and the line is out before anything else.
    hr31vnt::print_line("HR31VNT::DeviceIoControl ", code);
    std::cout.flush();
    const ControlRequest request{code, input, input_len, output, output_cap, output_len};
    switch (code) {
    case control::power_on:
    case control::power_off:
        return power_request(request, code);
    case control::setpoint:
        return setpoint_request(request);
    case control::raw_single:
        return raw_single_request(request);
    case control::raw_multiple:
        return raw_multiple_request(request);
    case control::setpoint_by_identifier:
        return setpoint_by_identifier_request(request);
    case control::power_by_identifier:
        return power_by_identifier_request(request);
    case control::document_text:
        return document_text_request(request);
    case control::document_reference:
        return document_reference_request(request);
    default:
        return read_back_request(request);
    }
}

int HR31VNT::pass_through(const ControlRequest& request)
{
    return QDXVDevice::DeviceIoControl(request.code, request.input, request.input_len,
                                       request.output, request.output_cap, request.output_len);
}

// Any code the device does not handle: control_result as a 32-bit integer, when it fits,
// then the host's own handling, which may overwrite it.
int HR31VNT::read_back_request(const ControlRequest& request)
{
    if (control::output_room(request.output_cap) >= sizeof control_result) {
        std::memcpy(request.output, &control_result, sizeof control_result);
        request.output_len = static_cast<int>(sizeof control_result);
    } else {
        request.output_len = 0;
    }
    return pass_through(request);
}

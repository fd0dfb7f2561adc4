// Requests 310 and 320 with any JSON text, in both interface modes.
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::silence_stdout();
    fuzzing::Input in(data, size);
    const std::uint8_t selector = in.byte();
    const int code = selector % 2 == 0 ? 310 : 320;
    HR31VNT device;
    device.b_mode_ = (selector >> 1) % 2 == 0 ? 1 : 0;
    standin::RecordingHost host;
    host.bind(device);
    host.io_control_result = 42;

    const std::string text = in.bytes(size);
    std::vector<unsigned char> payload(text.begin(), text.end());  // exact size: reads past it are caught
    unsigned char output[8] = {};
    int output_len = -7;
    int result = 0;
    try {
        result = device.DeviceIoControl(code, payload.empty() ? nullptr : payload.data(),
                                        static_cast<int>(payload.size()), output, sizeof output,
                                        output_len);
    } catch (...) {
        fuzzing::violated("an exception left DeviceIoControl");
    }
    fuzzing::require(result == 0 || result == -1 || result == 42, "result is 0, -1 or the host's");
    fuzzing::require(device.control_result == -1, "no write is judged without an acknowledgement");
    fuzzing::require(host.requests.size() <= 1, "at most one write");
    if (!host.requests.empty()) {
        const auto& write = host.requests.front().request;
        fuzzing::require(result == 0, "a request that writes returns 0");
        fuzzing::require(write.function == modbus_line::ModbusFunction::write_single_register,
                         "a single-register write");
        if (code == 310) {
            fuzzing::require(write.address == 1 && write.values.at(0) >= 150 && write.values.at(0) <= 350,
                             "setpoint 150 to 350 written to register 1");
            fuzzing::require(device.current_tab == 106, "setpoint write tagged 106");
        } else {
            fuzzing::require(write.address == 0 && (write.values.at(0) == 0 || write.values.at(0) == 1),
                             "power 0 or 1 written to register 0");
            fuzzing::require(device.current_tab == 100 + 2 * (1 - write.values.at(0)),
                             "power write tagged 100 or 102");
        }
        fuzzing::require(write.values.at(0) == device.pending_value, "pending_value is what was written");
    } else {
        fuzzing::require(device.current_tab == code, "a request without a write leaves its own tag");
    }
    fuzzing::check_device(device, host);
    return 0;
}

#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "device_under_test.h"
#include "stdout_capture.h"

namespace testing_support {

// The device's control state at the moment it called its host.
struct Snapshot {
    standin::HostCall call;
    int tab;
    std::int32_t control_result;
    std::int32_t pending_value;

    bool operator==(const Snapshot& other) const
    {
        return call == other.call && tab == other.tab && control_result == other.control_result &&
               pending_value == other.pending_value;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Snapshot& s)
{
    return os << "{call " << static_cast<int>(s.call) << ", tab " << s.tab << ", result "
              << s.control_result << ", pending " << s.pending_value << '}';
}

// A device under test that also notes its control state at every host call.
struct ControlUnderTest : DeviceUnderTest {
    ControlUnderTest()
    {
        host.io_control_result = 42;  // tells a passed-on request from the device's own results
        host.on_call = [this](standin::HostCall call) {
            seen.push_back({call, device.current_tab, device.control_result, device.pending_value});
        };
    }

    // One request with its entry line kept out of the test's output; `printed` gets it.
    int request(int code, const void* input, int input_len, void* output, int output_cap,
                int& output_len, std::string* printed = nullptr)
    {
        StdoutCapture capture;
        const int result =
            device.DeviceIoControl(code, input, input_len, output, output_cap, output_len);
        const std::string text = capture.text();
        if (printed != nullptr) *printed = text;
        return result;
    }

    // A request with a byte payload and no output.
    int request(int code, const std::vector<unsigned char>& payload)
    {
        int output_len = 0;
        return request(code, payload.data(), static_cast<int>(payload.size()), nullptr, 0,
                       output_len);
    }

    std::vector<Snapshot> seen;
};

// A payload of 16-bit words in host byte order.
inline std::vector<unsigned char> words(std::initializer_list<std::uint16_t> values)
{
    std::vector<unsigned char> bytes(values.size() * 2);
    std::size_t at = 0;
    for (std::uint16_t w : values) {
        std::memcpy(bytes.data() + at, &w, 2);
        at += 2;
    }
    return bytes;
}

// A payload of text, without a terminator.
inline std::vector<unsigned char> text(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace testing_support

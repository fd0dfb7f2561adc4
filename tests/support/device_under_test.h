#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "device/hr31vnt.h"
#include "standin/recording_host.h"

namespace testing_support {

// An HR31VNT device with a recording host attached: the white-box view of a device.
struct DeviceUnderTest {
    DeviceUnderTest() { host.bind(device); }

    std::vector<unsigned char> record_bytes() const
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&device.record);
        return {bytes, bytes + sizeof device.record};
    }

    HR31VNT device;
    standin::RecordingHost host;
};

// A register bank of the unit's first 128 registers, every byte of every word distinct
// from its neighbours: register r holds r in its low byte and r + 0x80 in its high byte.
inline std::vector<std::uint16_t> distinct_registers(std::uint8_t salt = 0)
{
    std::vector<std::uint16_t> registers(128);
    for (std::size_t r = 0; r < registers.size(); ++r)
        registers[r] = static_cast<std::uint16_t>(((r + 0x80 + salt) & 0xFF) << 8 | ((r + salt) & 0xFF));
    return registers;
}

}  // namespace testing_support

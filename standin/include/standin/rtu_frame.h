#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace standin {

// The CRC that ends every RTU frame (polynomial 0xA001, start 0xFFFF); it goes on the
// wire low byte first.
inline std::uint16_t rtu_crc16(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// `frame` (slave address and PDU) with its CRC appended.
inline std::vector<std::uint8_t> with_rtu_crc(std::vector<std::uint8_t> frame)
{
    const std::uint16_t crc = rtu_crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace standin

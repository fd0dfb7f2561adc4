#include "modbus_line/line_settings.h"

#include <algorithm>
#include <cmath>

namespace modbus_line {

std::string host_port_text(const std::string& host, int port)
{
    const bool colons = host.find(':') != std::string::npos;
    return (colons ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

const char* rs485_mode_name(Rs485::Mode mode)
{
    for (const Rs485ModeName& m : rs485_modes)
        if (m.mode == mode) return m.name;
    return "off";
}

std::chrono::milliseconds LinkSettings::reconnect_wait() const
{
    return std::max(settle_time(), least_reconnect_wait);
}

std::chrono::microseconds LinkSettings::pause_time() const
{
    if (pause) return *pause;
    if (is_tcp()) return std::chrono::microseconds(0);
    if (baud > fixed_pause_above_baud) return fixed_rtu_pause;
    return std::chrono::microseconds(static_cast<long long>(
        std::ceil(rtu_silent_characters * bits_per_character() * 1e6 / baud)));
}

std::chrono::microseconds LinkSettings::pause_before(int unit) const
{
    const auto own = unit_pauses.find(unit);
    if (own == unit_pauses.end()) return pause_time();
    return std::max<std::chrono::microseconds>(pause_time(), own->second);
}

std::chrono::microseconds LinkSettings::rts_delay_time() const
{
    if (rs485.rts_delay) return *rs485.rts_delay;
    return std::chrono::microseconds(
        static_cast<long long>(std::ceil(bits_per_character() * 1e6 / baud)));
}

std::string LinkSettings::describe(int slave) const
{
    switch (transport) {
    case Transport::tcp: return "TCP " + endpoint() + " unit " + std::to_string(slave);
    case Transport::rtu_over_tcp: return "RTU over TCP " + endpoint() + " slave " + std::to_string(slave);
    case Transport::rtu: break;
    }
    return "RTU " + device + ' ' + character_format() + " slave " + std::to_string(slave);
}

std::string LinkSettings::character_format() const
{
    return std::to_string(baud) + ' ' + std::to_string(data_bits) + parity + std::to_string(stop_bits);
}

bool LinkSettings::same_character_format(const LinkSettings& other) const
{
    return baud == other.baud && data_bits == other.data_bits && parity == other.parity &&
           stop_bits == other.stop_bits;
}

int LinkSettings::bits_per_character() const
{
    return 1 + data_bits + (parity == 'N' ? 0 : 1) + stop_bits;
}

}  // namespace modbus_line

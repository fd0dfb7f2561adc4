#include "standin/line_settings.h"

namespace standin {

std::string LinkSettings::describe() const
{
    // An IPv6 address in brackets, apart from its port.
    const std::string where = host.find(':') == std::string::npos ? host : '[' + host + ']';
    if (is_tcp()) return "TCP " + where + ':' + std::to_string(port) + " unit " + std::to_string(slave);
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

}  // namespace standin

#include "standin/line_settings.h"

namespace standin {

std::string host_port_text(const std::string& host, int port)
{
    const bool colons = host.find(':') != std::string::npos;
    return (colons ? '[' + host + ']' : host) + ':' + std::to_string(port);
}

std::string LinkSettings::describe() const
{
    if (is_tcp()) return "TCP " + endpoint() + " unit " + std::to_string(slave);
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

#include "terminal_settings.h"

#include <termios.h>

#include <iterator>

namespace sim {
namespace {

struct Rate {
    speed_t code;
    int baud;
};

const Rate rates[] = {
    {B50, 50},         {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},       {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},     {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},   {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000}, {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

int baud_of(speed_t code)
{
    for (const Rate& r : rates)
        if (r.code == code) return r.baud;
    return 0;
}

}  // namespace

bool terminal_rate(int baud)
{
    for (const Rate& r : rates)
        if (r.baud == baud) return true;
    return false;
}

std::optional<modbus_line::LinkSettings> settings_through_master(int master_fd)
{
    termios t{};
    if (tcgetattr(master_fd, &t) != 0) return std::nullopt;
    const int out = baud_of(cfgetospeed(&t));
    const int in = baud_of(cfgetispeed(&t));
    // An input speed of 0 means "the same as the output speed".
    if (out == 0 || (in != 0 && in != out)) return std::nullopt;
    modbus_line::LinkSettings s;
    s.baud = out;
    const bool parity = (t.c_cflag & PARENB) != 0 || (t.c_iflag & INPCK) != 0;
    s.parity = !parity ? 'N' : (t.c_cflag & PARODD) != 0 ? 'O' : 'E';
    s.stop_bits = (t.c_cflag & CSTOPB) != 0 ? 2 : 1;
    s.data_bits = 8;  // the pty forces CS8
    return s;
}

}  // namespace sim

#pragma once

#include <optional>

#include "modbus_line/line_settings.h"

namespace sim {

// True when `baud` is one of the terminal's own rates (B9600 and the like), the only ones
// a master can set on a pseudo-terminal.
bool terminal_rate(int baud);

// The settings the program on the other end of a pseudo-terminal set, read through the
// master end `master_fd` (on Linux the master shows the slave end's termios); none when
// they cannot be read or the speed is not a known rate. The settings are those of the
// characters on the wire: baud rate, parity and stop bits, with 8 data bits.
//
// The pty driver clears PARENB (and forces CS8) on every change, so parity is read from
// what it keeps: INPCK, the input parity check that a libmodbus master turns on exactly
// when it uses parity, and PARODD for odd.
std::optional<modbus_line::LinkSettings> settings_through_master(int master_fd);

}  // namespace sim

#pragma once

#include <optional>
#include <string>

namespace sim {

// The line settings a serial master chose: what a real UART at other settings garbles.
struct TerminalSettings {
    int baud = 9600;
    char parity = 'N';
    int stop_bits = 1;

    bool operator==(const TerminalSettings& o) const
    {
        return baud == o.baud && parity == o.parity && stop_bits == o.stop_bits;
    }
    bool operator!=(const TerminalSettings& o) const { return !(*this == o); }
};

// "19200 8E1".
std::string settings_text(const TerminalSettings& settings);

// True when `baud` is one of the terminal's own rates (B9600 and the like), the only ones
// a master can set on a pseudo-terminal.
bool terminal_rate(int baud);

// The settings the program on the other end of a pseudo-terminal set, read through the
// master end `master_fd` (on Linux the master shows the slave end's termios); none when
// they cannot be read or the speed is not a known rate.
//
// The pty driver clears PARENB (and forces CS8) on every change, so parity is read from
// what it keeps: INPCK, the input parity check that a libmodbus master turns on exactly
// when it uses parity, and PARODD for odd.
std::optional<TerminalSettings> settings_through_master(int master_fd);

}  // namespace sim

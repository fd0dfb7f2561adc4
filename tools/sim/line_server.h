#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "unit_server.h"

struct _modbus;

namespace sim {

// The simulated units on one line, RTU or TCP: one libmodbus context receives every
// frame and hands it to the unit it addresses. A frame for an address no unit serves is
// never answered, as on a real bus; a write to address 0 (broadcast) is carried out by
// every unit and answered by none.
//
// On a pseudo-terminal of its own the line garbles, as a real UART does, every frame
// sent at other line settings than its own (it reads those the master set), so a master
// at the wrong baud rate, parity or stop bits meets silence there too.
class LineServer {
public:
    explicit LineServer(ServerSettings settings);
    ~LineServer();
    LineServer(const LineServer&) = delete;
    LineServer& operator=(const LineServer&) = delete;

    // Serves `address` with `unit`, which must outlive the server.
    void add(int address, UnitServer& unit);

    // Opens the line, prints the ready line on standard output and serves until the
    // line fails (the result is then the exit status) or the process is stopped.
    int run();

private:
    int serve_rtu();
    bool open_pty();
    bool frame_garbled(int length);
    int serve_tcp();
    void dispatch(int address, const std::uint8_t* query, int length);
    void use_context();

    ServerSettings settings_;
    std::map<int, UnitServer*> units_;
    _modbus* context_ = nullptr;
    // With a pseudo-terminal of its own: its master end (the line) and its other end,
    // kept open so that the line outlives each master that opens and closes it.
    int pty_master_ = -1;
    int pty_slave_ = -1;
};

}  // namespace sim

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "request_log.h"
#include "unit_server.h"

struct _modbus;

namespace sim {

// The simulated units on one line, RTU, TCP, or RTU frames over TCP: every frame is
// received once and handed to the unit it addresses. On RTU frames, a frame for an
// address no unit serves is never answered, as on a real bus; a write to address 0
// (broadcast) is carried out by every unit and answered by none. On TCP, one unit is a
// device addressed by its IP address: it answers its own id, 0 and 255; several units are
// behind a gateway, which answers an id it does not serve with exception 0x0B (gateway
// target device failed to respond) and carries out a write to 0 on every unit, unanswered.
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
    // Writes every request received to `log`, which must outlive the server.
    void log_requests(RequestLog& log) { request_log_ = &log; }

    // Opens the line, prints the ready line on standard output and serves until the
    // line fails (the result is then the exit status) or the process is stopped.
    int run();

private:
    int serve_rtu();
    bool open_pty();
    bool frame_garbled(int length);
    // TCP and RTU over TCP: listens, and reads each client's requests with `receive`,
    // which hands each request on and gives false when the client is gone.
    int serve_connections(const char* kind,
                          const std::function<bool(int client, const Arrival& connected)>& receive);
    int serve_tcp();
    int serve_rtu_over_tcp();
    void dispatch(const std::uint8_t* query, int length, const Arrival& arrival);
    void dispatch_rtu(const std::uint8_t* query, int length, const Arrival& arrival);
    void dispatch_tcp(const std::uint8_t* query, int length, const Arrival& arrival);
    void use_context();

    ServerSettings settings_;
    std::map<int, UnitServer*> units_;
    RequestLog* request_log_ = nullptr;
    _modbus* context_ = nullptr;
    _modbus* listen_context_ = nullptr;  // RTU over TCP: the listening side's own
    // With a pseudo-terminal of its own: its master end (the line) and its other end,
    // kept open so that the line outlives each master that opens and closes it.
    int pty_master_ = -1;
    int pty_slave_ = -1;
};

}  // namespace sim

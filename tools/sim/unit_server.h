#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "modbus_line/line_settings.h"
#include "unit_model.h"

struct _modbus;
struct _modbus_mapping_t;

namespace sim {

// What the simulator serves: its line, as a master's link would reach it (RTU on
// `line.device`, or TCP listening on `line.host` and `line.port`), and the units on it.
struct ServerSettings {
    modbus_line::LinkSettings line;
    bool own_pty = false;  // RTU on a pseudo-terminal pair of its own, serving its master end
    std::vector<int> slaves{modbus_line::default_slave};  // RTU slaves or TCP unit identifiers

    bool pace = false;  // replies take the time of a real line at the baud rate, 11 bits a character
    bool mark_cycles = false;  // the high byte of every register read is the cycle number
    bool local_echo = false;   // the line gives the master back each request before the reply
    bool verbose = false;

    bool tcp() const { return line.is_tcp(); }
};

// When a request came: when its frame was read, and since when the connection it came on
// has been there (TCP; the epoch on a serial line).
struct Arrival {
    std::chrono::steady_clock::time_point at;
    std::chrono::steady_clock::time_point connected{};
};

// One simulated unit on its line: the unit's registers, which the model changes as the
// unit would and the fault plan answers from. The line (LineServer) receives the frames
// and hands each unit those addressed to it, on the line's libmodbus context.
class UnitServer {
public:
    UnitServer(ServerSettings settings, FaultPlan faults, std::uint32_t seed);
    ~UnitServer();
    UnitServer(const UnitServer&) = delete;
    UnitServer& operator=(const UnitServer&) = delete;

    UnitModel& model() { return *model_; }

    // The line's context, on which the unit replies.
    void use_context(_modbus* context) { context_ = context; }

    // Handles one request frame addressed to this unit, as libmodbus received it.
    void handle(const std::uint8_t* query, int length, const Arrival& arrival);
    // Carries out a write sent to every unit (address 0), without a reply.
    void broadcast(const std::uint8_t* query, int length);
    // With local echo: the request as the master hears it back, spoilt by a collision when
    // asked.
    void echo(const std::uint8_t* query, int length, bool collision = false);

private:
    // The plain reply's PDU to a request's PDU; carries out writes.
    std::vector<std::uint8_t> answer(const std::uint8_t* pdu);
    // The PDU in its frame: RTU slave and CRC, or the TCP header of `query`.
    std::vector<std::uint8_t> frame(const std::uint8_t* query, const std::vector<std::uint8_t>& pdu) const;
    void send(const std::vector<std::uint8_t>& bytes);
    std::chrono::microseconds line_time(int request_bytes, int reply_bytes) const;

    ServerSettings settings_;
    FaultPlan faults_;
    _modbus* context_ = nullptr;
    _modbus_mapping_t* mapping_ = nullptr;
    std::unique_ptr<UnitModel> model_;
    int cycle_ = 0;
    std::vector<std::uint8_t> last_reply_;  // as it should have been, for Spoil::stale
    std::chrono::steady_clock::time_point last_reply_end_{};  // for the turnaround
};

}  // namespace sim

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fault_plan.h"
#include "unit_model.h"

struct _modbus;
struct _modbus_mapping_t;

namespace sim {

struct ServerSettings {
    bool tcp = false;
    // RTU
    std::string device;
    int baud = 9600;
    char parity = 'N';
    int stop_bits = 1;
    int slave = 1;
    // TCP
    std::string host = "127.0.0.1";
    int port = 502;

    bool pace = false;  // replies take the time of a real line at `baud`, 11 bits a character
    bool mark_cycles = false;  // the high byte of every register read is the cycle number
    bool verbose = false;
};

// The simulated unit on its line: a libmodbus server over the unit's registers that
// lets the model react to each request and the fault plan change the replies.
class UnitServer {
public:
    UnitServer(ServerSettings settings, FaultPlan faults, std::uint32_t seed);
    ~UnitServer();
    UnitServer(const UnitServer&) = delete;
    UnitServer& operator=(const UnitServer&) = delete;

    UnitModel& model() { return *model_; }

    // Opens the line, prints the ready line on standard output and serves until the
    // line fails (the result is then the exit status) or the process is stopped.
    int run();

private:
    int serve_rtu();
    int serve_tcp();
    // Handles one request frame as libmodbus received it.
    void handle(const std::uint8_t* query, int length);
    // The plain reply's PDU to a request's PDU; carries out writes.
    std::vector<std::uint8_t> answer(const std::uint8_t* pdu);
    // The PDU in its frame: RTU slave and CRC, or the TCP header of `query`.
    std::vector<std::uint8_t> frame(const std::uint8_t* query, std::vector<std::uint8_t> pdu) const;
    void send(const std::vector<std::uint8_t>& bytes);
    std::chrono::microseconds line_time(int request_bytes, int reply_bytes) const;

    ServerSettings settings_;
    FaultPlan faults_;
    _modbus* context_ = nullptr;
    _modbus_mapping_t* mapping_ = nullptr;
    std::unique_ptr<UnitModel> model_;
    int cycle_ = 0;
    std::vector<std::uint8_t> last_reply_;  // as it should have been, for Spoil::stale
};

}  // namespace sim

#pragma once

#include <cstdint>
#include <vector>

#include "host/sp_modbus.h"
#include "modbus_line/request.h"

namespace standin {

// One request a device handed to its Modbus master, with what the host keeps beside it.
struct QueuedRequest {
    SPModbus* device = nullptr;
    modbus_line::ModbusRequest request;
    SPModbus::tab_type tab = 0;  // the device's current_tab when it handed the request over
};

// Carries out a device's Modbus requests. submit() only takes the request over: the
// response is delivered later, from the host's loop (see deliver()), never from inside
// submit(), so a device is never re-entered while it is still issuing a request.
class ModbusMaster {
public:
    virtual ~ModbusMaster() = default;
    virtual void submit(QueuedRequest request) = 0;
};

// The words a unit holding `registers` answers to `request`, by the rx_regs convention
// of SPModbus; a write also changes `registers`. Registers outside the bank read as 0
// and are not written.
std::vector<std::uint16_t> answer_from_bank(const modbus_line::ModbusRequest& request,
                                            std::vector<std::uint16_t>& registers);

}  // namespace standin

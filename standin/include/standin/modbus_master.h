#pragma once

#include <cstdint>
#include <vector>

#include "host/sp_modbus.h"

namespace standin {

enum class ModbusFunction : std::uint8_t {
    read_holding_registers = 3,
    write_single_register = 6,
    write_multiple_registers = 16,
};

// One request a device handed to its Modbus master.
struct ModbusRequest {
    ModbusFunction function = ModbusFunction::read_holding_registers;
    int address = 0;           // first register
    int count = 0;             // registers read or written; 1 for a single write
    std::vector<int> values;   // the words written, as the device gave them; empty for reads
    SPModbus::tab_type tab = 0;  // the device's current_tab when it handed the request over
};

// Carries out a device's Modbus requests. submit() only takes the request over: the
// response is delivered later, from the host's loop (see deliver()), never from inside
// submit(), so a device is never re-entered while it is still issuing a request.
class ModbusMaster {
public:
    virtual ~ModbusMaster() = default;
    virtual void submit(SPModbus& device, ModbusRequest request) = 0;
};

// The words a unit holding `registers` answers to `request`, by the rx_regs convention
// of SPModbus; a write also changes `registers`. Registers outside the bank read as 0
// and are not written.
std::vector<std::uint16_t> answer_from_bank(const ModbusRequest& request,
                                            std::vector<std::uint16_t>& registers);

}  // namespace standin

#include "standin/modbus_master.h"

namespace standin {

std::vector<std::uint16_t> answer_from_bank(const modbus_line::ModbusRequest& request,
                                            std::vector<std::uint16_t>& registers)
{
    auto in_bank = [&](long long reg) {
        return reg >= 0 && reg < static_cast<long long>(registers.size());
    };
    switch (request.function) {
    case modbus_line::ModbusFunction::read_holding_registers: {
        std::vector<std::uint16_t> words;
        for (int i = 0; i < request.count; ++i) {
            const long long reg = static_cast<long long>(request.address) + i;
            words.push_back(in_bank(reg) ? registers[static_cast<std::size_t>(reg)] : 0);
        }
        return words;
    }
    case modbus_line::ModbusFunction::write_single_register: {
        const auto value = static_cast<std::uint16_t>(request.values.empty() ? 0 : request.values[0]);
        if (in_bank(request.address)) registers[static_cast<std::size_t>(request.address)] = value;
        return {value};
    }
    case modbus_line::ModbusFunction::write_multiple_registers:
        for (std::size_t i = 0; i < request.values.size(); ++i) {
            const long long reg = static_cast<long long>(request.address) + static_cast<long long>(i);
            if (in_bank(reg))
                registers[static_cast<std::size_t>(reg)] = static_cast<std::uint16_t>(request.values[i]);
        }
        return {16, static_cast<std::uint16_t>(request.count)};
    }
    return {};
}

}  // namespace standin

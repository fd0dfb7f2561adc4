#include "standin/exchange.h"

#include <algorithm>
#include <stdexcept>

#include "host/sp_modbus.h"
#include "standin/device_registry.h"

namespace standin {

void attach(QDXSPDevice& device, DeviceHost* host, ModbusMaster* master)
{
    if (master != nullptr && dynamic_cast<SPModbus*>(&device) == nullptr)
        throw std::invalid_argument("a Modbus master needs a Modbus device");
    register_device(device, host, master);
}

int deliver(SPModbus& device, const std::uint16_t* words, std::size_t count)
{
    const DeviceTurn turn(device);
    const std::size_t kept = std::min<std::size_t>(count, SPModbus::rx_capacity);
    std::copy(words, words + kept, device.rx_regs);
    std::fill(device.rx_regs + kept, device.rx_regs + SPModbus::rx_capacity, 0);
    return device.process_payload(device.current_tab, static_cast<unsigned int>(count));
}

}  // namespace standin

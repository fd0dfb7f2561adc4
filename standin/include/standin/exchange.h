#pragma once

#include <cstddef>
#include <cstdint>

class QDXSPDevice;
class SPModbus;

namespace standin {

class DeviceHost;
class ModbusMaster;

// Routes a device's host-side calls to `host` and its Modbus requests to `master`.
// Either may be null. Kept in the device registry until the device is destroyed or
// attached again. Throws std::invalid_argument if `device` is not a Modbus device while a
// master is given.
void attach(QDXSPDevice& device, DeviceHost* host, ModbusMaster* master);

// Delivers one response as the host's loop does: places the first `count` words in
// rx_regs (at most rx_capacity; the rest of rx_regs is zeroed) and calls
// process_payload(current_tab, count), all in the device's turn (DeviceTurn): a response
// delivered from another thread waits until the device's current call is done. Returns
// process_payload's result.
int deliver(SPModbus& device, const std::uint16_t* words, std::size_t count);

}  // namespace standin

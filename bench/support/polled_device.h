#pragma once
// A device of the plug-in polled in the benchmark's own process, without a line: its
// master only counts the requests it is handed, its host's publication and history go
// nowhere, and each reply comes from a register bank of the caller's. In a header: only
// the benchmarks that link the device's code (hr31vnt_core) use it, and the rest load
// the plug-in, whose symbols a second copy of that code would stand in for.

#include <cstdint>

#include "device/hr31vnt.h"
#include "device/register_map.h"
#include "standin/device_host.h"
#include "standin/exchange.h"
#include "standin/modbus_master.h"

namespace bench_support {

class CountingMaster : public standin::ModbusMaster {
public:
    void submit(standin::QueuedRequest /*request*/) override { ++submitted; }
    long submitted = 0;
};

struct PolledDevice {
    PolledDevice() { standin::attach(device, &host, &master); }

    // One whole cycle as the host runs it: RefreshStatus, then the reply to each block's
    // read from `registers` (the unit's first 128), the last one completing the cycle.
    void cycle(const std::uint16_t* registers)
    {
        device.RefreshStatus();
        for (const hr31vnt::ReadBlock& block : hr31vnt::read_blocks)
            standin::deliver(device, registers + block.first_register, static_cast<std::size_t>(block.count));
    }

    HR31VNT device;
    standin::DeviceHost host;
    CountingMaster master;
};

}  // namespace bench_support

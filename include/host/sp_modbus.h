#pragma once

#include <cstdint>
#include <iostream>

#include "host/host_api.h"
#include "host/qdx_sp_device.h"

// A Modbus device on a serial port. The host's Modbus master carries out the
// requests handed to it and delivers each response later, from its own loop, by
// placing the words in rx_regs and calling process_payload.
//
// What rx_regs holds when process_payload is called, word 0 first, host byte order:
//   read (function 3)             the registers read, in register order
//   write one register (6)        word 0: the value the unit echoed
//   write registers (16)          word 0: 16 (the function code), word 1: the quantity echoed
class HOST_API SPModbus : public QDXSPDevice {
public:
    using tab_type = int;

    static constexpr int rx_capacity = 125;  // the most registers one Modbus read returns

    SPModbus();
    ~SPModbus() override;

    // Promise: reads the host's own keys of the configuration; the result is the host's.
    int InitSetting(const Json::Value& config) override;
    // Promise: decodes a raw Modbus frame from the port into rx_regs and calls process_payload.
    int process(unsigned char* data, unsigned int len) override;

    // Handles the response to the transaction tagged `tab`; the words are in rx_regs.
    virtual int process_payload(tab_type tab, unsigned int len) = 0;

    // Called by the host when a Modbus transaction of the device fails.
    virtual int on_error()
    {
        static const char line[] = "SPModbus get error\n";
        std::cout.write(line, sizeof line - 1).flush();  // one piece, whatever the stream's state
        return 0;
    }

    // Promise: queues a read of `count` holding registers from `first`; one process_payload follows.
    int modbus_read_registers(int first, int count);
    // Promise: queues a write of `value` to register `reg`; one process_payload follows.
    int modbus_write_register(int reg, int value);
    // Promise: queues a write of `count` words to the registers from `first`; the words are copied.
    int modbus_write_registers(int first, int count, const unsigned short* words);

    // The controller's members, in its order; nothing else may be added (see host_api.h).
    tab_type current_tab = 0;           // tag of the transaction whose response is awaited
    std::uint8_t modbus_setting = 0;
    std::uint32_t baud_rate = 0;
    unsigned short rx_regs[rx_capacity] = {};
};

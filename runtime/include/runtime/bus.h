#pragma once

#include <cstdint>
#include <utility>

#include "modbus_line/modbus_link.h"
#include "modbus_line/request.h"

namespace runtime {

// One Modbus line as its units share it: one request at a time, each addressed to the
// slave it names. Half-duplex, so a line never has two requests out at once.
class Bus {
public:
    virtual ~Bus() = default;

    virtual modbus_line::LinkOutcome execute(int slave, const modbus_line::ModbusRequest& request) = 0;

    // The line's settings, for wire budgets and messages.
    virtual const modbus_line::LinkSettings& settings() const = 0;

    // Opens the line now (a serial device in its RS-485 mode, a connection) for `slave`,
    // as a program does at start to refuse settings the device cannot take.
    virtual modbus_line::LinkOutcome open(int /*slave*/) { return {}; }
    // Attempts to open the line again after it failed, so far.
    virtual std::uint64_t reconnects() const { return 0; }
};

// A real line: one libmodbus link, RTU or TCP, each request with its unit's address. What
// the link does after a failure (closing, a quiet line) is thus the line's, whichever unit
// failed.
class LinkBus : public Bus {
public:
    explicit LinkBus(modbus_line::LinkSettings settings) : link_(std::move(settings)) {}

    modbus_line::LinkOutcome execute(int slave, const modbus_line::ModbusRequest& request) override
    {
        return link_.execute(slave, request);
    }

    const modbus_line::LinkSettings& settings() const override { return link_.settings(); }
    modbus_line::LinkOutcome open(int slave) override { return link_.open(slave); }
    std::uint64_t reconnects() const override { return link_.reconnects(); }

private:
    modbus_line::ModbusLink link_;
};

}  // namespace runtime

#pragma once

#include <cstdint>
#include <utility>

#include "standin/modbus_link.h"
#include "standin/modbus_master.h"

namespace runtime {

// One Modbus line as its units share it: one request at a time, each addressed to the
// slave it names. Half-duplex, so a line never has two requests out at once.
class Bus {
public:
    virtual ~Bus() = default;

    virtual standin::LinkOutcome execute(int slave, const standin::ModbusRequest& request) = 0;

    // The line's settings, for wire budgets and messages.
    virtual const standin::LinkSettings& settings() const = 0;

    // Opens the line now (a serial device in its RS-485 mode, a connection), as a program
    // does at start to refuse settings the device cannot take.
    virtual standin::LinkOutcome open() { return {}; }
    // Attempts to open the line again after it failed, so far.
    virtual std::uint64_t reconnects() const { return 0; }
};

// A real line: one libmodbus link, RTU or TCP, readdressed before each request. What the
// link does after a failure (closing, a quiet line) is thus the line's, whichever unit failed.
class LinkBus : public Bus {
public:
    explicit LinkBus(standin::LinkSettings settings) : link_(std::move(settings)) {}

    standin::LinkOutcome execute(int slave, const standin::ModbusRequest& request) override
    {
        link_.set_slave(slave);
        return link_.execute(request);
    }

    const standin::LinkSettings& settings() const override { return link_.settings(); }
    standin::LinkOutcome open() override { return link_.open(); }
    std::uint64_t reconnects() const override { return link_.reconnects(); }

private:
    standin::ModbusLink link_;
};

}  // namespace runtime

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "modbus_line/request.h"
#include "modbus_line/wire_budget.h"
#include "standin/modbus_master.h"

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

// One request as the host's loop carried it out.
struct Transaction {
    modbus_line::ModbusRequest request;
    modbus_line::LinkOutcome outcome;
    std::chrono::steady_clock::duration elapsed{};
};

// What one exchange (a polling cycle, or a control write) did on the link.
struct ExchangeReport {
    std::vector<Transaction> transactions;  // each attempt, a read sent again included
    std::size_t dropped = 0;  // requests given up after a failure
    std::size_t retries = 0;  // reads sent again after they failed
    std::chrono::steady_clock::duration elapsed{};

    // The transaction that failed, or nullptr: an exchange stops at a request that failed
    // for good (after its retries).
    const Transaction* failure() const;
    // What the exchange put on a serial line.
    modbus_line::WireBudget budget() const;
};

// Whether a read that failed this way is worth sending again: its reply went missing or
// failed a check, the link broke (it reconnects), or the unit was busy (exception 06).
// A write never is: a write whose echo was lost may have been carried out.
bool worth_retrying(const modbus_line::ModbusRequest& request,
                    const modbus_line::LinkOutcome& outcome);

// The host's loop for one exchange: puts the queued requests through `execute` one by one,
// delivers each reply to its device (which may queue the next request) and goes on until
// nothing is queued. A read that fails in a way worth retrying is sent again, up to
// `retries` times (the link has settled after the failure, or keeps its pause after a
// busy unit's exception); a request that fails for good calls its device's on_error()
// and drops the rest of the queue. Every call into a device is made in its turn
// (DeviceTurn).
ExchangeReport run_exchange(
    std::deque<QueuedRequest>& queue,
    const std::function<modbus_line::LinkOutcome(const modbus_line::ModbusRequest&)>& execute,
    int retries = 0);

}  // namespace standin

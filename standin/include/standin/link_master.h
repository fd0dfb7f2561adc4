#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "standin/modbus_link.h"
#include "standin/modbus_master.h"
#include "standin/wire_budget.h"

namespace standin {

// One request as the host's loop carried it out.
struct Transaction {
    ModbusRequest request;
    LinkOutcome outcome;
    std::chrono::steady_clock::duration elapsed{};
};

// What one exchange (a polling cycle, or a control write) did on the link.
struct ExchangeReport {
    std::vector<Transaction> transactions;
    std::size_t dropped = 0;  // requests given up after a failure
    std::chrono::steady_clock::duration elapsed{};

    // The transaction that failed, or nullptr: an exchange stops at its first failure.
    const Transaction* failure() const;
    WireBudget budget() const;
};

// A request a device handed over, waiting for its turn on the line.
struct QueuedRequest {
    SPModbus* device;
    ModbusRequest request;
};

// The host's loop for one exchange: puts the queued requests through `execute` one by one,
// delivers each reply to its device (which may queue the next request) and goes on until
// nothing is queued. A request that fails calls its device's on_error() and drops the rest
// of the queue; nothing is retried. Every call into a device is made in its turn
// (DeviceTurn).
ExchangeReport run_exchange(std::deque<QueuedRequest>& queue,
                            const std::function<LinkOutcome(const ModbusRequest&)>& execute);

// The host's Modbus master on a real link. A device's requests are queued by submit();
// run() is the host's loop: it puts each queued request on the link, delivers the reply
// to the device (which may queue the next request) and goes on until nothing is queued.
// A request that fails calls the device's on_error(), and the rest of the exchange is
// dropped; nothing is retried. The link, closed by the failure, is opened again by the
// next exchange.
class LinkMaster : public ModbusMaster {
public:
    explicit LinkMaster(ModbusLink& link) : link_(link) {}

    void submit(SPModbus& device, ModbusRequest request) override;

    bool idle() const { return queue_.empty(); }

    ExchangeReport run();

private:
    ModbusLink& link_;
    std::deque<QueuedRequest> queue_;
};

}  // namespace standin

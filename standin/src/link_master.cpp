#include "standin/link_master.h"

#include <utility>

#include "host/sp_modbus.h"
#include "standin/device_registry.h"
#include "standin/exchange.h"

namespace standin {

const Transaction* ExchangeReport::failure() const
{
    if (transactions.empty() || transactions.back().outcome.ok()) return nullptr;
    return &transactions.back();
}

WireBudget ExchangeReport::budget() const
{
    WireBudget total;
    for (const Transaction& t : transactions) total += transaction_budget(t.request, t.outcome);
    return total;
}

void LinkMaster::submit(SPModbus& device, ModbusRequest request)
{
    queue_.push_back({&device, std::move(request)});
}

ExchangeReport run_exchange(std::deque<QueuedRequest>& queue,
                            const std::function<LinkOutcome(const ModbusRequest&)>& execute)
{
    using clock = std::chrono::steady_clock;
    ExchangeReport report;
    const clock::time_point start = clock::now();
    while (!queue.empty()) {
        QueuedRequest next = std::move(queue.front());
        queue.pop_front();

        const clock::time_point sent = clock::now();
        LinkOutcome outcome = execute(next.request);
        report.transactions.push_back(
            {std::move(next.request), std::move(outcome), clock::now() - sent});

        const Transaction& done = report.transactions.back();
        if (!done.outcome.ok()) {
            const DeviceTurn turn(*next.device);
            next.device->on_error();
            report.dropped = queue.size();
            queue.clear();
            break;
        }
        // The device may queue its next request from inside process_payload. deliver()
        // takes the device's turn.
        deliver(*next.device, done.outcome.words.data(), done.outcome.words.size());
    }
    report.elapsed = clock::now() - start;
    return report;
}

ExchangeReport LinkMaster::run()
{
    return run_exchange(queue_, [this](const ModbusRequest& request) { return link_.execute(request); });
}

}  // namespace standin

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

ExchangeReport LinkMaster::run()
{
    using clock = std::chrono::steady_clock;
    ExchangeReport report;
    const clock::time_point start = clock::now();
    while (!queue_.empty()) {
        Queued next = std::move(queue_.front());
        queue_.pop_front();

        const clock::time_point sent = clock::now();
        LinkOutcome outcome = link_.execute(next.request);
        report.transactions.push_back(
            {std::move(next.request), std::move(outcome), clock::now() - sent});

        const Transaction& done = report.transactions.back();
        if (!done.outcome.ok()) {
            const DeviceTurn turn(*next.device);
            next.device->on_error();
            report.dropped = queue_.size();
            queue_.clear();
            break;
        }
        // The device may queue its next request from inside process_payload. deliver()
        // takes the device's turn.
        deliver(*next.device, done.outcome.words.data(), done.outcome.words.size());
    }
    report.elapsed = clock::now() - start;
    return report;
}

}  // namespace standin

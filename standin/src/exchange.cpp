#include "standin/exchange.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "host/sp_modbus.h"
#include "standin/device_registry.h"

namespace standin {
namespace {

// Room made at once for the transactions of an exchange: more than a polling cycle takes,
// so the report does not grow request by request.
constexpr std::size_t transactions_room = 8;

}  // namespace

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

const Transaction* ExchangeReport::failure() const
{
    if (transactions.empty() || transactions.back().outcome.ok()) return nullptr;
    return &transactions.back();
}

ExchangeReport run_exchange(std::deque<QueuedRequest>& queue,
                            const std::function<LinkOutcome(const ModbusRequest&)>& execute)
{
    using clock = std::chrono::steady_clock;
    ExchangeReport report;
    report.transactions.reserve(transactions_room);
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

}  // namespace standin

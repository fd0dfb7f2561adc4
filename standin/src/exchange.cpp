#include "standin/exchange.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "host/sp_modbus.h"
#include "modbus_line/frames.h"
#include "standin/device_registry.h"

namespace standin {

using modbus_line::LinkError;
using modbus_line::LinkOutcome;
using modbus_line::ModbusFunction;
using modbus_line::ModbusRequest;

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

modbus_line::WireBudget ExchangeReport::budget() const
{
    modbus_line::WireBudget total;
    for (const Transaction& t : transactions) total += modbus_line::transaction_budget(t.request, t.outcome);
    return total;
}

bool worth_retrying(const ModbusRequest& request, const LinkOutcome& outcome)
{
    if (request.function != ModbusFunction::read_holding_registers) return false;
    switch (outcome.error) {
    case LinkError::timeout:
    case LinkError::bad_crc:
    case LinkError::bad_reply:
    case LinkError::collision:
    case LinkError::broken: return true;
    case LinkError::exception: return outcome.exception_code == modbus_line::server_busy_exception;
    default: return false;
    }
}

ExchangeReport run_exchange(std::deque<QueuedRequest>& queue,
                            const std::function<LinkOutcome(const ModbusRequest&)>& execute,
                            int retries)
{
    using clock = std::chrono::steady_clock;
    ExchangeReport report;
    report.transactions.reserve(transactions_room);
    const clock::time_point start = clock::now();
    while (!queue.empty()) {
        QueuedRequest next = std::move(queue.front());
        queue.pop_front();

        for (int attempt = 0;; ++attempt) {
            const clock::time_point sent = clock::now();
            LinkOutcome outcome = execute(next.request);
            const bool again = attempt < retries && worth_retrying(next.request, outcome);
            report.transactions.push_back(
                {again ? next.request : std::move(next.request), std::move(outcome), clock::now() - sent});
            if (!again) break;
            ++report.retries;
        }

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

#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/bus.h"
#include "standin/modbus_master.h"

namespace testing_support {

// A line inside the test: each served slave answers from its own register bank, a muted
// one is silent. It records every request with the thread that sent it, and counts
// requests that overlapped another one on the line (there must be none).
class FakeBus : public runtime::Bus {
public:
    struct Call {
        int slave;
        modbus_line::ModbusRequest request;
        std::thread::id thread;
    };

    void serve(int slave, std::vector<std::uint16_t> registers)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        banks_[slave] = std::move(registers);
    }
    void mute(int slave, bool muted)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (muted)
            muted_.insert(slave);
        else
            muted_.erase(slave);
    }
    std::vector<std::uint16_t> bank(int slave) const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return banks_.at(slave);
    }
    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // The slave of each request, in order.
    std::vector<int> slaves() const
    {
        std::vector<int> order;
        for (const Call& call : calls()) order.push_back(call.slave);
        return order;
    }
    int overlaps() const { return overlaps_; }

    modbus_line::LinkOutcome execute(int slave, const modbus_line::ModbusRequest& request) override
    {
        if (in_flight_.exchange(true)) ++overlaps_;
        modbus_line::LinkOutcome outcome;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({slave, request, std::this_thread::get_id()});
            const auto bank = banks_.find(slave);
            if (bank == banks_.end() || muted_.count(slave) != 0) {
                outcome.error = modbus_line::LinkError::timeout;
                outcome.message = "no reply from slave " + std::to_string(slave);
            } else {
                outcome.words = standin::answer_from_bank(request, bank->second);
                if (request.function != modbus_line::ModbusFunction::read_holding_registers)
                    outcome.echo_address = request.address;
            }
        }
        in_flight_ = false;
        return outcome;
    }

    const modbus_line::LinkSettings& settings() const override { return settings_; }

private:
    mutable std::mutex mutex_;
    std::map<int, std::vector<std::uint16_t>> banks_;
    std::set<int> muted_;
    std::vector<Call> calls_;
    std::atomic<bool> in_flight_{false};
    std::atomic<int> overlaps_{0};
    modbus_line::LinkSettings settings_;
};

// The registers of the unit at `slave`, each marked with its unit: register r holds
// the slave address in its high byte and r in its low byte.
inline std::vector<std::uint16_t> marked_registers(int slave)
{
    std::vector<std::uint16_t> registers(70);
    for (std::size_t r = 0; r < registers.size(); ++r)
        registers[r] = static_cast<std::uint16_t>(slave << 8 | static_cast<int>(r));
    return registers;
}

}  // namespace testing_support

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <json/value.h>

#include "host/provider.h"
#include "host/sp_modbus.h"
#include "runtime/bus.h"
#include "runtime/schedule.h"
#include "runtime/unit_state.h"

namespace runtime {

// A unit that cannot be put on the line: its device or its configuration was refused.
class UnitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Line;

// What an outside request may do with its unit. Handed to the request on the line's
// thread, between two units' turns, and valid only while the request runs.
class UnitAccess {
public:
    SPModbus& device();
    int slave() const;

    // Carries out the requests the device has queued (a control write) as one exchange.
    standin::ExchangeReport run_exchange();
    // A polling cycle now, published like any other.
    Cycle cycle();
    // A request of the host's own on the unit's address, past the device (a read-back).
    modbus_line::LinkOutcome execute(const modbus_line::ModbusRequest& request);

private:
    friend class Line;
    UnitAccess(Line& line, std::size_t unit) : line_(line), unit_(unit) {}
    Line& line_;
    std::size_t unit_;
};

// A line of units: one bus, the devices on it each with its own slave address, host side
// and Modbus master, polled in turn, one exchange at a time. A unit that fails costs its
// own turn only, and a unit that is offline (BackOff) is left out of the rounds
// until it is due to be asked again. Devices are called from one thread only: the line's
// own once start() has run, before that the caller's (run_turn, run_cycle, access).
class Line {
public:
    struct Options {
        std::string name = "line";
        // From the start of one round (every unit once, in order) to the start of the next;
        // zero polls back to back.
        std::chrono::milliseconds round_interval = default_poll_interval;
        // Reads a device's status document (runtime::read_document), called on the line's
        // thread in the device's turn after every completed cycle; its text goes in the
        // snapshot, so readers never call the device for it. None: no documents.
        std::function<std::optional<std::string>(SPModbus&)> read_document;
        // Called on the line's thread after each cycle, with the unit's new snapshot.
        std::function<void(const UnitSnapshot&)> on_cycle;
        // Called on the line's thread with each record a device stores in its history.
        std::function<void(std::size_t unit, const unsigned char* data, unsigned int len)> on_history;
    };

    Line(std::unique_ptr<Bus> bus, Options options);
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // Creates a device through `provider`, gives it its own host side and master on this
    // line and configures it with `config`, whose host keys give its slave address (one of
    // the bus's addresses). Returns its position. Throws UnitError when the provider makes
    // no Modbus device, the host keys are unusable, the device refuses the configuration,
    // or the address is taken. Only before start().
    std::size_t add_unit(const QDXSPDeviceProvider& provider, unsigned device_id,
                         const Json::Value& config, BackOff back_off = {});

    std::size_t size() const { return units_.size(); }
    int slave(std::size_t unit) const;
    const Bus& bus() const { return *bus_; }
    const Options& options() const { return options_; }

    // The caller's thread acting as the line's, while the line is not started: the unit's
    // turn in a round (its cycle, or nothing while it is offline and not yet due), a cycle
    // whatever its state, and outside access.
    std::optional<Cycle> run_turn(std::size_t unit);
    Cycle run_cycle(std::size_t unit);
    UnitAccess access(std::size_t unit);
    // Opens the bus now, before start(), for its first unit: to refuse at once a device
    // that cannot take the line's settings.
    modbus_line::LinkOutcome open_bus();

    // Runs the line on its own thread: rounds until stop(), outside requests served
    // between turns. stop() ends the turn in progress and joins; requests still queued
    // then end with std::future_error (broken promise).
    void start();
    void stop();
    bool running() const { return thread_.joinable(); }

    // Runs `work(UnitAccess&)` on the line's thread before the next unit's turn and hands
    // back its result (or its exception) through the future.
    template <typename Work>
    auto post(std::size_t unit, Work work)
        -> std::future<std::invoke_result_t<Work&, UnitAccess&>>
    {
        using Result = std::invoke_result_t<Work&, UnitAccess&>;
        auto task = std::make_shared<std::packaged_task<Result(UnitAccess&)>>(std::move(work));
        std::future<Result> result = task->get_future();
        enqueue(unit, [task](UnitAccess& access) { (*task)(access); });
        return result;
    }

    // The unit's latest snapshot; safe from any thread.
    std::shared_ptr<const UnitSnapshot> snapshot(std::size_t unit) const;

private:
    friend class UnitAccess;
    struct Unit;
    struct Request {
        std::size_t unit;
        std::function<void(UnitAccess&)> work;
    };

    Unit& unit_at(std::size_t unit) const;
    void require_not_running(const char* what) const;
    void enqueue(std::size_t unit, std::function<void(UnitAccess&)> work);
    void loop();
    // Serves the queued requests; false once stop() was asked for.
    bool serve_requests();
    standin::ExchangeReport exchange(Unit& unit);
    Cycle cycle(Unit& unit);
    std::optional<Cycle> turn(Unit& unit);
    // Counts the cycle for the unit's state: online, offline, when it is asked again.
    void follow_state(Unit& unit, bool completed);
    // When the next round starts: as `planned` by the interval, and when a round asked no
    // unit (all offline), not before the first of them is due.
    std::chrono::steady_clock::time_point next_round(std::chrono::steady_clock::time_point planned,
                                                     bool any_cycled) const;

    std::unique_ptr<Bus> bus_;
    Options options_;
    std::vector<std::unique_ptr<Unit>> units_;

    mutable std::mutex mutex_;  // guards requests_, stopping_ and the snapshots
    std::condition_variable wake_;
    std::deque<Request> requests_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace runtime

#include "runtime/line.h"

#include <algorithm>
#include <utility>

#include "standin/device_host.h"
#include "standin/device_registry.h"
#include "standin/exchange.h"
#include "standin/host_settings.h"

namespace runtime {

// One unit on the line: its device, and the host side and Modbus master it has to itself.
// Everything here but `published` is touched on the line's thread only.
struct Line::Unit : standin::DeviceHost, standin::ModbusMaster {
    Unit(Line& line, std::size_t index) : line(line), index(index) {}

    void submit(standin::QueuedRequest request) override { queue.push_back(std::move(request)); }
    void send_sp(QDXVDevice& /*device*/, int /*id*/, const unsigned char* data, unsigned int len,
                 bool /*urgent*/) override
    {
        record.assign(data, data + len);
        published_in_cycle = true;
    }
    void save_history(QDXVDevice& /*device*/, const unsigned char* data, unsigned int len) override
    {
        if (line.options_.on_history) line.options_.on_history(index, data, len);
    }
    modbus_line::AddressRange addresses() const override { return line.bus_->settings().addresses(); }

    bool due(std::chrono::steady_clock::time_point now) const
    {
        return !state.offline || now >= next_attempt;
    }

    Line& line;
    const std::size_t index;
    int slave = 0;
    std::unique_ptr<QDXSPDevice> owner;
    SPModbus* device = nullptr;
    std::deque<standin::QueuedRequest> queue;
    std::vector<unsigned char> record;
    bool published_in_cycle = false;
    BackOff back_off;
    std::chrono::steady_clock::duration retry_wait{};   // while offline
    std::chrono::steady_clock::time_point next_attempt{};
    UnitSnapshot state;                            // the line thread's working copy
    std::shared_ptr<const UnitSnapshot> published;  // guarded by Line::mutex_
};

const char* state_name(UnitSnapshot::State state)
{
    switch (state) {
    case UnitSnapshot::State::online: return "online";
    case UnitSnapshot::State::offline: return "offline";
    case UnitSnapshot::State::unknown: break;
    }
    return "unknown";
}

std::string Cycle::failure_reason() const
{
    if (completed) return {};
    if (const standin::Transaction* failed = report.failure())
        return modbus_line::link_error_name(failed->outcome.error);
    return no_record_reason;
}

std::string Cycle::failure_message() const
{
    if (completed) return {};
    if (const standin::Transaction* failed = report.failure()) return failed->outcome.message;
    return "the device handed over no record";
}

SPModbus& UnitAccess::device() { return *line_.unit_at(unit_).device; }
int UnitAccess::slave() const { return line_.unit_at(unit_).slave; }
standin::ExchangeReport UnitAccess::run_exchange() { return line_.exchange(line_.unit_at(unit_)); }
Cycle UnitAccess::cycle() { return line_.cycle(line_.unit_at(unit_)); }

modbus_line::LinkOutcome UnitAccess::execute(const modbus_line::ModbusRequest& request)
{
    Line::Unit& unit = line_.unit_at(unit_);
    const std::uint64_t reconnects = line_.bus_->reconnects();
    modbus_line::LinkOutcome outcome = line_.bus_->execute(unit.slave, request);
    unit.state.reconnects += line_.bus_->reconnects() - reconnects;
    return outcome;
}

Line::Line(std::unique_ptr<Bus> bus, Options options)
    : bus_(std::move(bus)), options_(std::move(options))
{
}

Line::~Line() { stop(); }

std::size_t Line::add_unit(const QDXSPDeviceProvider& provider, unsigned device_id,
                           const Json::Value& config, BackOff back_off)
{
    require_not_running("add_unit");
    const std::string which = "unit " + std::to_string(units_.size() + 1) + " (device " +
                              std::to_string(device_id) + ")";
    std::string why;
    const std::optional<standin::HostSettings> settings =
        standin::read_host_settings(config, bus_->settings().addresses(), &why);
    if (!settings) throw UnitError(which + ": " + why);
    for (const auto& other : units_)
        if (other->slave == settings->slave)
            throw UnitError(which + ": slave " + std::to_string(settings->slave) +
                            " is on the line already");

    auto unit = std::make_unique<Unit>(*this, units_.size());
    unit->owner.reset(provider.create());
    unit->device = dynamic_cast<SPModbus*>(unit->owner.get());
    if (unit->device == nullptr) throw UnitError(which + ": the provider made no Modbus device");
    standin::attach(*unit->device, unit.get(), unit.get());
    const int result = [&] {
        const standin::DeviceTurn turn(*unit->device);
        return unit->device->Init(std::weak_ptr<QDXController>(), device_id, config);
    }();
    if (result != 0)
        throw UnitError(which + ": the device refused its configuration (result " +
                        std::to_string(result) + ")");
    unit->slave = standin::host_settings(*unit->device).slave;
    unit->back_off = back_off;

    unit->state.unit = unit->index;
    unit->state.slave = unit->slave;
    unit->state.device_id = device_id;
    unit->published = std::make_shared<const UnitSnapshot>(unit->state);
    units_.push_back(std::move(unit));
    return units_.size() - 1;
}

int Line::slave(std::size_t unit) const { return unit_at(unit).slave; }

Line::Unit& Line::unit_at(std::size_t unit) const
{
    if (unit >= units_.size())
        throw std::out_of_range("no unit " + std::to_string(unit) + " on " + options_.name);
    return *units_[unit];
}

void Line::require_not_running(const char* what) const
{
    if (running())
        throw std::logic_error(std::string(what) + ": " + options_.name +
                               " runs on its own thread");
}

Cycle Line::run_cycle(std::size_t unit)
{
    require_not_running("run_cycle");
    return cycle(unit_at(unit));
}

std::optional<Cycle> Line::run_turn(std::size_t unit)
{
    require_not_running("run_turn");
    return turn(unit_at(unit));
}

modbus_line::LinkOutcome Line::open_bus()
{
    require_not_running("open_bus");
    return bus_->open(units_.empty() ? modbus_line::default_slave : units_.front()->slave);
}

UnitAccess Line::access(std::size_t unit)
{
    require_not_running("access");
    unit_at(unit);
    return UnitAccess(*this, unit);
}

std::shared_ptr<const UnitSnapshot> Line::snapshot(std::size_t unit) const
{
    const Unit& u = unit_at(unit);
    const std::lock_guard<std::mutex> lock(mutex_);
    return u.published;
}

// The host's loop for one unit, on the line's bus at the unit's address. What the bus does
// after a failure (a quiet line, a new connection) holds for whichever unit goes next.
standin::ExchangeReport Line::exchange(Unit& unit)
{
    const std::uint64_t reconnects = bus_->reconnects();
    standin::ExchangeReport report = standin::run_exchange(
        unit.queue,
        [&](const modbus_line::ModbusRequest& request) { return bus_->execute(unit.slave, request); },
        bus_->settings().retries);
    unit.state.reconnects += bus_->reconnects() - reconnects;
    unit.state.retries += report.retries;
    return report;
}

std::optional<Cycle> Line::turn(Unit& unit)
{
    if (!unit.due(std::chrono::steady_clock::now())) return std::nullopt;
    return cycle(unit);
}

void Line::follow_state(Unit& unit, bool completed)
{
    UnitSnapshot& s = unit.state;
    if (completed) {
        s.failed_in_a_row = 0;
        s.offline = false;
        s.offline_wait = {};
        return;
    }
    ++s.failed_in_a_row;
    const std::chrono::steady_clock::duration longest = unit.back_off.offline_retry;
    if (s.offline) {
        unit.retry_wait = std::min(2 * unit.retry_wait, longest);
    } else if (s.failed_in_a_row >= static_cast<std::uint64_t>(unit.back_off.offline_after)) {
        s.offline = true;
        const std::chrono::steady_clock::duration first =
            std::max<std::chrono::steady_clock::duration>(options_.round_interval,
                                                          least_first_offline_retry);
        unit.retry_wait = std::min(first, longest);
    } else {
        return;
    }
    unit.next_attempt = std::chrono::steady_clock::now() + unit.retry_wait;
    s.offline_wait = unit.retry_wait;
}

Cycle Line::cycle(Unit& unit)
{
    Cycle c;
    c.unit = unit.index;
    unit.published_in_cycle = false;
    {
        const standin::DeviceTurn turn(*unit.device);
        unit.device->RefreshStatus();
    }
    c.report = exchange(unit);
    c.completed = c.report.failure() == nullptr && unit.published_in_cycle;
    if (unit.published_in_cycle) c.record = unit.record;

    UnitSnapshot& s = unit.state;
    ++s.cycles;
    follow_state(unit, c.completed);
    s.last_completed = c.completed;
    s.last_elapsed = c.report.elapsed;
    // The document goes into the snapshot as it came, never copied: the working copy keeps
    // none, and a failed cycle's snapshot keeps the one of the cycle before.
    std::string document;
    if (c.completed) {
        ++s.completed;
        s.record = c.record;
        s.record_time = std::chrono::system_clock::now();
        s.record_steady = std::chrono::steady_clock::now();
        if (options_.read_document) {
            const standin::DeviceTurn turn(*unit.device);
            document = options_.read_document(*unit.device).value_or(std::string());
        }
    } else {
        ++s.failures[c.failure_reason()];
        s.last_failure = c.failure_message();
        document = unit.published->document;
    }
    auto made = std::make_shared<UnitSnapshot>(s);
    made->document = std::move(document);
    std::shared_ptr<const UnitSnapshot> snapshot = std::move(made);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        unit.published = snapshot;
    }
    if (options_.on_cycle) options_.on_cycle(*snapshot);
    return c;
}

void Line::enqueue(std::size_t unit, std::function<void(UnitAccess&)> work)
{
    unit_at(unit);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back({unit, std::move(work)});
    }
    wake_.notify_all();
}

void Line::start()
{
    require_not_running("start");
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    thread_ = std::thread([this] { loop(); });
}

void Line::stop()
{
    if (!running()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();  // their futures learn of it as a broken promise
}

bool Line::serve_requests()
{
    for (;;) {
        Request request;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return false;
            if (requests_.empty()) return true;
            request = std::move(requests_.front());
            requests_.pop_front();
        }
        UnitAccess access(*this, request.unit);
        // The request calls into the device: in the device's turn, as the line's cycles do.
        const standin::DeviceTurn turn(*unit_at(request.unit).device);
        request.work(access);
    }
}

std::chrono::steady_clock::time_point Line::next_round(std::chrono::steady_clock::time_point planned,
                                                       bool any_cycled) const
{
    if (any_cycled || units_.empty()) return planned;
    std::chrono::steady_clock::time_point first_due = units_.front()->next_attempt;
    for (const auto& unit : units_) first_due = std::min(first_due, unit->next_attempt);
    return std::max(planned, first_due);
}

void Line::loop()
{
    using clock = std::chrono::steady_clock;
    clock::time_point next = clock::now();
    for (;;) {
        bool any_cycled = false;
        for (const auto& unit : units_) {
            if (!serve_requests()) return;
            if (turn(*unit)) any_cycled = true;
        }
        next += options_.round_interval;
        // A late round does not bunch the next ones.
        if (clock::now() > next + options_.round_interval) next = clock::now();
        next = next_round(next, any_cycled);
        // Waits for the next round, serving outside requests as they come.
        for (;;) {
            if (!serve_requests()) return;
            std::unique_lock<std::mutex> lock(mutex_);
            if (clock::now() >= next) break;
            wake_.wait_until(lock, next, [this] { return stopping_ || !requests_.empty(); });
            if (!stopping_ && requests_.empty() && clock::now() >= next) break;
        }
    }
}

}  // namespace runtime

#include "mqtt/unit_messages.h"

#include <algorithm>
#include <utility>

namespace gateway_mqtt {
namespace {

std::chrono::system_clock::time_point now() { return std::chrono::system_clock::now(); }

}  // namespace

UnitMessages::UnitMessages(const Settings& settings, std::vector<BrokerUnit> units)
    : settings_(settings), topics_(settings), units_(std::move(units)), latest_(units_.size()), made_(units_.size())
{
    check(units_);
}

void UnitMessages::check(const std::vector<BrokerUnit>& units)
{
    std::set<std::string> names;
    for (const BrokerUnit& unit : units) {
        if (unit.name.empty()) continue;  // no unit under that number
        if (!usable_name(unit.name))
            throw SettingsError("unit name \"" + unit.name +
                                "\" cannot be a topic level: 1 to 64 ASCII letters, digits, '-' or '_'");
        if (unit.name == "gateway")
            throw SettingsError("unit name \"gateway\" is the gateway's own topic level");
        if (!names.insert(unit.name).second)
            throw SettingsError("unit name \"" + unit.name + "\" is given twice");
    }
}

UnitMessages::Change UnitMessages::adopt(std::vector<BrokerUnit> units)
{
    const auto same = [](const BrokerUnit& a, const BrokerUnit& b) {
        return a.name == b.name && a.line == b.line && a.slave == b.slave;
    };
    Change change;
    for (std::size_t u = 0; u < units_.size(); ++u) {
        const BrokerUnit& was = units_[u];
        if (was.name.empty() || (u < units.size() && units[u].name == was.name)) continue;
        change.gone.push_back(was);
    }
    std::vector<BrokerUnit> before = std::move(units_);
    units_ = std::move(units);
    latest_.resize(std::max(latest_.size(), units_.size()));
    made_.resize(std::max(made_.size(), units_.size()));
    for (std::size_t u = 0; u < units_.size(); ++u) {
        if (units_[u].name.empty()) {
            latest_[u] = nullptr;
            continue;
        }
        if (u < before.size() && same(before[u], units_[u])) continue;
        made_[u] = Made{};
        change.announced.push_back(u);
    }
    return change;
}

void UnitMessages::update(std::size_t u, std::shared_ptr<const runtime::UnitSnapshot> snapshot,
                          std::chrono::steady_clock::time_point steady_now, std::vector<Outgoing>& out)
{
    if (!snapshot || u >= units_.size() || units_[u].name.empty()) return;
    latest_[u] = std::move(snapshot);
    make(u, *latest_[u], steady_now, out);
}

void UnitMessages::age(std::chrono::steady_clock::time_point steady_now, std::vector<Outgoing>& out)
{
    for (std::size_t u = 0; u < latest_.size() && u < units_.size(); ++u)
        if (latest_[u] && made_[u].availability == online && latest_[u]->stale(units_[u].stale_after, steady_now))
            make(u, *latest_[u], steady_now, out);
}

void UnitMessages::make(std::size_t u, const runtime::UnitSnapshot& s,
                        std::chrono::steady_clock::time_point steady_now, std::vector<Outgoing>& out)
{
    const std::string& name = units_[u].name;
    if (s.cycles == 0 || name.empty()) return;  // nothing known yet, or no unit any more
    Made& held = made_[u];
    // The unit's state and its values' age, not each cycle's: a single failure leaves it
    // available, a unit offline or with a record older than its stale_after is not.
    const runtime::UnitSnapshot::State state = s.state();
    const std::string availability = s.live(units_[u].stale_after, steady_now) ? online : offline;
    if (state != runtime::UnitSnapshot::State::unknown && held.availability != availability) {
        out.push_back({Kind::availability, now(), {topics_.availability(name), availability, true}});
        held.availability = availability;
    }
    if (s.document.empty() || s.record_steady == held.record) return;
    out.push_back({Kind::state, s.record_time, {topics_.state(name), with_time(s.document, s.record_time), true}});
    held.record = s.record_steady;
    const auto alarms = alarm_states(s.record);
    if (!alarms) return;
    for (const auto& [alarm, raised] : *alarms) {
        const auto before = held.alarms.find(alarm);
        if (before != held.alarms.end() && before->second == raised) continue;
        out.push_back({Kind::alarm, s.record_time, {topics_.alarm(name, alarm), raised ? alarm_on : alarm_off, true}});
        held.alarms[alarm] = raised;
    }
}

void UnitMessages::farewell(std::vector<Outgoing>& out)
{
    for (std::size_t u = 0; u < units_.size() && u < made_.size(); ++u)
        if (!units_[u].name.empty()) {
            out.push_back({Kind::availability, now(), {topics_.availability(units_[u].name), offline, true}});
            made_[u].availability = offline;
        }
}

std::vector<Message> UnitMessages::discovery() const
{
    std::vector<Message> out;
    for (std::size_t u = 0; u < units_.size(); ++u) {
        std::vector<Message> unit = discovery(u);
        std::move(unit.begin(), unit.end(), std::back_inserter(out));
    }
    return out;
}

std::vector<Message> UnitMessages::discovery(std::size_t unit) const
{
    if (units_[unit].name.empty()) return {};
    return discovery_messages(settings_, units_[unit]);
}

std::vector<Message> UnitMessages::republish(const std::set<std::string>& delivered) const
{
    std::vector<Message> out;
    const auto again = [&](std::string topic, std::string payload) {
        if (delivered.count(topic) == 0) out.push_back({std::move(topic), std::move(payload), true});
    };
    for (std::size_t u = 0; u < units_.size() && u < latest_.size(); ++u) {
        const std::string& name = units_[u].name;
        const Made& held = made_[u];
        if (name.empty()) continue;
        if (!held.availability.empty()) again(topics_.availability(name), held.availability);
        const auto& s = latest_[u];
        if (s && !s->document.empty() && s->record_steady == held.record)
            again(topics_.state(name), with_time(s->document, s->record_time));
        for (const auto& [alarm, raised] : held.alarms) again(topics_.alarm(name, alarm), raised ? alarm_on : alarm_off);
    }
    return out;
}

}  // namespace gateway_mqtt

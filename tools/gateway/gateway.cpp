#include "gateway.h"

#include <chrono>
#include <variant>

#include "device/hr31vnt_data.h"
#include "log.h"
#include "runtime/control_session.h"
#include "unit_values.h"

namespace gateway {

// What the gateway keeps of one unit beyond the line's snapshot. A reload that starts the
// unit's line anew hands it to the new line.
struct Gateway::Kept {
    std::string name;
    // Unlike a position in a roster, this number stays the same across reloads. It is set before
    // the unit's line starts, so the line's thread reads it without a lock.
    std::size_t slot = 0;                   // in the metrics and on the broker
    std::unique_ptr<HistoryStore> history;  // nullptr without a history folder
    // Set once open() has succeeded, so that a reload does not open again a history handed over
    // from the old line.
    bool history_opened = false;
    bool history_failing = false;           // line thread only
    // Kept here and not in the line, so a line started anew logs nothing when its unit is still in
    // the state logged last.
    runtime::UnitSnapshot::State logged_state = runtime::UnitSnapshot::State::unknown;  // line thread only

    mutable std::mutex mutex;  // guards shown and trend
    std::shared_ptr<const runtime::UnitSnapshot> shown;
    Trend trend{trend_seconds};
};

// One line as a configuration gives it, its runtime line and its units' keeping.
struct Gateway::LinePart {
    LineConfig config;
    std::vector<unsigned> device_ids;  // as they were given to the plug-in
    std::unique_ptr<runtime::Line> line;
    std::vector<std::shared_ptr<Kept>> units;  // by position
};

const char* link_state_name(LinkState state)
{
    switch (state) {
    case LinkState::up: return "up";
    case LinkState::down: return "down";
    // Listed instead of a default case, so that a compiler can warn when an enumerator is added
    // and not handled here.
    case LinkState::unknown: break;
    }
    return "unknown";
}

namespace {

// The line as it was: the same name, the same text in the file, the same device ids
// (those numbered by their place in the file included).
bool same_line(const Gateway::LinePart& running, const LineConfig& next)
{
    // The source includes the line's units, so adding, removing or editing one changes the whole
    // line. A unit moved between lines changes both, which keeps its Kept from being used by two
    // running lines.
    if (running.config.name != next.name || running.config.source != next.source) return false;
    if (running.device_ids.size() != next.units.size()) return false;
    for (std::size_t u = 0; u < next.units.size(); ++u)
        if (running.device_ids[u] != next.units[u].device_id) return false;
    return true;
}

}  // namespace

Gateway::Gateway(const GatewayConfig& config)
    : history_folder_(config.history_folder),
      retention_days_(config.retention_days)
{
    try {
        plugin_ = std::make_unique<runtime::Plugin>(plugin_path(config));
        plugin_->device_provider();
    } catch (const std::exception& e) {
        throw ConfigError(plugin_fault(config, e.what()));
    }
    auto roster = std::make_shared<Roster>();
    std::vector<Metrics::UnitLabels> labels;
    for (std::size_t l = 0; l < config.lines.size(); ++l) {
        roster->lines_.push_back(make_line(config.lines[l], l, nullptr));
        for (std::size_t u = 0; u < config.lines[l].units.size(); ++u) {
            const UnitConfig& unit = config.lines[l].units[u];
            Kept& kept = *roster->lines_.back()->units[u];
            kept.slot = next_slot_++;
            slots_[unit.name] = kept.slot;
            roster->units_.push_back({unit.name, l, u, unit.slave, unit.stale_after});
            roster->kept_.push_back(roster->lines_.back()->units[u]);
            labels.push_back({unit.name, config.lines[l].name});
        }
    }
    roster_ = roster;
    metrics_ = std::make_unique<Metrics>(labels);
    audit_ = std::make_unique<Audit>(Audit::Settings{config.audit_file, config.audit_max_bytes, config.retention_days});
    writes_ = std::make_unique<WritePath>(
        *audit_, [this](const std::string& unit, WritePath::LineWork work) { return queue_write(unit, std::move(work)); },
        [this](const std::string& unit, Door door, runtime::Verdict verdict) { count_write(unit, door, verdict); },
        config.write_deadline);
    if (config.mqtt) {
        try {
            mqtt_ = std::make_unique<gateway_mqtt::Publisher>(
                *config.mqtt, broker_units(*roster),
                [this](const gateway_mqtt::Command& command, gateway_mqtt::CommandAnswer answer) {
                    take_command(command, std::move(answer));
                },
                [](const std::string& line) { log(line); });
        } catch (const std::exception& e) {
            throw ConfigError(e.what());
        }
    }
}

// A command from the broker, into the write path; its result goes to the publisher's
// outbox.
void Gateway::take_command(const gateway_mqtt::Command& command, gateway_mqtt::CommandAnswer answer)
{
    // The broker does not say who published a command: its ACL decides who may.
    const WriteAttempt attempt{Door::mqtt, std::nullopt, command.topic, command.name, command.what, command.payload};
    if (const auto* write = std::get_if<runtime::ControlWrite>(&command.asked))
        writes_->submit(attempt, *write, nullptr, std::move(answer));
    else
        writes_->refuse(attempt, std::get<std::string>(command.asked), answer);
}

// A line of `config`, its devices made and configured by the plug-in, not started. Units
// of the same name in `before` hand over what is kept of them.
std::shared_ptr<Gateway::LinePart> Gateway::make_line(const LineConfig& config, std::size_t index,
                                                      const Roster* before)
{
    auto part = std::make_shared<LinePart>();
    part->config = config;
    LinePart* self = part.get();
    runtime::Line::Options options;
    options.name = config.name;
    options.round_interval = config.poll_interval;
    // Every reader takes the document from the snapshot, never from the device.
    options.read_document = runtime::read_document;
    options.on_cycle = [this, self](const runtime::UnitSnapshot& s) { on_cycle(*self, s); };
    options.on_history = [this, self](std::size_t position, const unsigned char* data, unsigned int len) {
        on_history(*self, position, data, len);
    };
    part->line = std::make_unique<runtime::Line>(std::make_unique<runtime::LinkBus>(config.link),
                                                 std::move(options));
    for (std::size_t u = 0; u < config.units.size(); ++u) {
        const UnitConfig& unit = config.units[u];
        try {
            part->line->add_unit(plugin_->device_provider(), unit.device_id, unit.plugin_config,
                                 unit.back_off);
        } catch (const std::exception& e) {
            throw ConfigError(unit_config_fault(index, u, e.what()));
        }
        part->device_ids.push_back(unit.device_id);
        const std::optional<std::size_t> known = before ? before->find_unit(unit.name) : std::nullopt;
        if (known) {
            part->units.push_back(before->kept_[*known]);
            continue;
        }
        auto kept = std::make_shared<Kept>();
        kept->name = unit.name;
        if (!history_folder_.empty())
            kept->history = std::make_unique<HistoryStore>(history_folder_, unit.name, retention_days_,
                                                           sizeof(HR31VNT_Data_t),
                                                           [](const std::string& line) { log(line); });
        part->units.push_back(std::move(kept));
    }
    return part;
}

std::vector<gateway_mqtt::BrokerUnit> Gateway::broker_units(const Roster& roster) const
{
    // By slot: a slot no unit holds any more has no name.
    std::vector<gateway_mqtt::BrokerUnit> on_broker(next_slot_);
    for (std::size_t u = 0; u < roster.units_.size(); ++u) {
        const UnitInfo& info = roster.units_[u];
        on_broker[roster.kept_[u]->slot] = {info.name, roster.line_name(info.line), info.slave, info.stale_after};
    }
    return on_broker;
}

std::shared_ptr<const Gateway::Roster> Gateway::roster() const
{
    // The lock covers only the copy of the pointer. The copy keeps the lines and units alive after
    // a reload has replaced them.
    const std::lock_guard<std::mutex> lock(roster_mutex_);
    return roster_;
}

bool Gateway::find_line(const std::string& unit, runtime::Line*& line, std::size_t& position) const
{
    // The caller must hold stop_mutex_ until it is done with `line`, as post() does.
    const std::shared_ptr<const Roster> now = roster();
    const std::optional<std::size_t> found = now->find_unit(unit);
    if (!found) return false;
    const UnitInfo& info = now->units_[*found];
    // The line lives on after `now` goes: a reload replaces the roster with stop_mutex_ held.
    line = now->lines_[info.line]->line.get();
    position = info.position;
    return true;
}

Gateway::ReloadChanges Gateway::reload(const GatewayConfig& next)
{
    const std::shared_ptr<const Roster> before = roster();
    ReloadChanges changes;
    // Everything that can fail first, so that a refusal changes nothing.
    if (mqtt_)
        for (std::size_t l = 0; l < next.lines.size(); ++l)
            for (std::size_t u = 0; u < next.lines[l].units.size(); ++u)
                if (next.lines[l].units[u].name == "gateway")
                    throw ConfigError(unit_key(l, u) +
                                      ".name: \"gateway\" is the gateway's own topic level on the broker");
    auto roster = std::make_shared<Roster>();
    std::vector<std::shared_ptr<LinePart>> fresh;
    for (std::size_t l = 0; l < next.lines.size(); ++l) {
        const LineConfig& line = next.lines[l];
        std::shared_ptr<LinePart> kept;
        for (const auto& running : before->lines_)
            if (same_line(*running, line)) kept = running;
        if (!kept) {
            kept = make_line(line, l, before.get());
            fresh.push_back(kept);
            bool known = false;
            for (const auto& running : before->lines_) known = known || running->config.name == line.name;
            (known ? changes.lines_restarted : changes.lines_started).push_back(line.name);
        } else {
            changes.lines_kept.push_back(line.name);
        }
        roster->lines_.push_back(kept);
        for (std::size_t u = 0; u < line.units.size(); ++u) {
            roster->units_.push_back({line.units[u].name, l, u, line.units[u].slave, line.units[u].stale_after});
            roster->kept_.push_back(kept->units[u]);
        }
    }
    std::vector<std::shared_ptr<LinePart>> ending;
    for (const auto& running : before->lines_) {
        bool stays = false;
        for (const auto& line : roster->lines_) stays = stays || line == running;
        if (stays) continue;
        ending.push_back(running);
        bool renamed = true;
        for (const LineConfig& line : next.lines) renamed = renamed && line.name != running->config.name;
        if (renamed) changes.lines_stopped.push_back(running->config.name);
    }
    for (const UnitInfo& unit : before->units_)
        if (!roster->find_unit(unit.name)) changes.units_removed.push_back(unit.name);
    for (const UnitInfo& unit : roster->units_)
        if (!before->find_unit(unit.name)) changes.units_added.push_back(unit.name);

    const std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stopping_) return changes;
    // Each after its turn in progress; writes queued to it are refused.
    for (const auto& line : ending) line->line->stop();
    {
        const std::lock_guard<std::mutex> slots_lock(roster_mutex_);
        for (const std::string& name : changes.units_removed) {
            metrics_->remove_unit(slots_.at(name));
            slots_.erase(name);
        }
        for (const auto& line : fresh)
            for (const auto& kept : line->units) {
                const auto slot = slots_.find(kept->name);
                if (slot != slots_.end()) {
                    // On a new runtime line, whose counts start again.
                    metrics_->move_unit(slot->second, line->config.name);
                    continue;
                }
                kept->slot = next_slot_++;
                slots_[kept->name] = kept->slot;
                metrics_->add_unit(kept->slot, {kept->name, line->config.name});
            }
        roster_ = roster;
    }
    writes_->set_deadline(next.write_deadline);
    if (mqtt_) mqtt_->set_units(broker_units(*roster));
    for (const auto& line : fresh) {
        for (const auto& kept : line->units)
            if (kept->history && !kept->history_opened) {
                try {
                    kept->history->open();
                    kept->history_opened = true;
                } catch (const std::exception& e) {
                    log(kept->name + ": " + e.what());
                }
            }
        if (started_) line->line->start();
    }
    for (const auto& line : ending)
        for (const auto& kept : line->units)
            if (kept->history && !roster->find_unit(kept->name)) kept->history->close();
    return changes;
}

// stop() can therefore run a second time after an explicit call, or without start() having run.
Gateway::~Gateway() { stop(); }

void Gateway::start()
{
    const std::shared_ptr<const Roster> now = roster();
    // A device that cannot switch the RS-485 direction as asked is refused at start.
    for (const auto& part : now->lines_) {
        runtime::Line& line = *part->line;
        if (line.bus().settings().rs485.mode != modbus_line::Rs485::Mode::off) {
            const modbus_line::LinkOutcome opened = line.open_bus();
            if (opened.error == modbus_line::LinkError::unsupported)
                throw std::runtime_error(line.options().name + ": " + opened.message);
        }
    }
    audit_->open();
    for (const auto& kept : now->kept_)
        if (kept->history) {
            kept->history->open();
            kept->history_opened = true;
        }
    if (mqtt_) mqtt_->start();
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    for (const auto& part : now->lines_) part->line->start();
    started_ = true;
}

void Gateway::stop()
{
    {
        const std::lock_guard<std::mutex> lock(stop_mutex_);
        // Set under the lock that post() and reload() hold: afterwards nothing more is queued and
        // the roster no longer changes, so the one taken below is the last.
        stopping_ = true;
    }
    const std::shared_ptr<const Roster> now = roster();
    for (const auto& part : now->lines_) part->line->stop();
    // After the lines: a command still running hands its verdict to the publisher.
    if (mqtt_) mqtt_->stop();
    // The lines' threads append to these files, so they close only after the lines have stopped.
    for (const auto& kept : now->kept_)
        if (kept->history) kept->history->close();
    // Last, because the publisher records the results of its commands here.
    audit_->close();
}

// Puts a write's work on its unit's line; why not when it cannot.
std::optional<std::string> Gateway::queue_write(const std::string& unit, WritePath::LineWork work)
{
    if (post(unit, std::move(work))) return std::nullopt;
    const std::lock_guard<std::mutex> lock(stop_mutex_);
    return stopping_ ? "the gateway is stopping" : "no unit named " + unit + " any more";
}

void Gateway::count_write(const std::string& unit, Door door, runtime::Verdict verdict)
{
    const std::lock_guard<std::mutex> lock(roster_mutex_);
    const auto slot = slots_.find(unit);
    if (slot != slots_.end()) metrics_->on_write(slot->second, door, verdict);
}

std::optional<std::size_t> Gateway::Roster::find_unit(const std::string& name) const
{
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (units_[i].name == name) return i;
    return std::nullopt;
}

const std::string& Gateway::Roster::line_name(std::size_t line) const
{
    // The reference is into the roster's line and holds only as long as the roster does;
    // Gateway::line_name() returns a copy for that reason. at() throws on a number out of range.
    return lines_.at(line)->config.name;
}

LinkState Gateway::link_of(const runtime::UnitSnapshot& s)
{
    // Before the first cycle last_completed says nothing yet.
    if (s.cycles == 0) return LinkState::unknown;
    return s.last_completed ? LinkState::up : LinkState::down;
}

std::optional<double> Gateway::data_age_seconds(const runtime::UnitSnapshot& s)
{
    const auto age = s.data_age();
    if (!age) return std::nullopt;
    return std::chrono::duration<double>(*age).count();
}

// A line is up while any of its units answers, down when all of them failed last.
LinkState Gateway::Roster::line_link(std::size_t line) const
{
    // One unit up settles it. Units down and not yet polled give down; unknown is left when none
    // has finished a cycle.
    LinkState state = LinkState::unknown;
    const runtime::Line& runtime_line = *lines_.at(line)->line;
    for (std::size_t p = 0; p < runtime_line.size(); ++p) {
        const LinkState unit = link_of(*runtime_line.snapshot(p));
        if (unit == LinkState::up) return LinkState::up;
        if (unit == LinkState::down) state = LinkState::down;
    }
    return state;
}

std::shared_ptr<const runtime::UnitSnapshot> Gateway::Roster::snapshot(std::size_t unit) const
{
    // The unit's number in the roster is turned into its line and its position there, which is how
    // the runtime line counts.
    const UnitInfo& u = units_.at(unit);
    return lines_.at(u.line)->line->snapshot(u.position);
}

std::shared_ptr<const runtime::UnitSnapshot> Gateway::Roster::shown(std::size_t unit) const
{
    const Kept& kept = *kept_.at(unit);
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.shown;
}

std::vector<TrendPoint> Gateway::Roster::trend(std::size_t unit) const
{
    const Kept& kept = *kept_.at(unit);
    const std::lock_guard<std::mutex> lock(kept.mutex);
    // A copy made under the lock, since the line's thread goes on adding points.
    return kept.trend.points();
}

std::string Gateway::metrics_text()
{
    const std::shared_ptr<const Roster> now = roster();
    std::vector<Metrics::UnitNow> units;  // by slot
    for (std::size_t u = 0; u < now->units_.size(); ++u) {
        const std::size_t slot = now->kept_[u]->slot;
        if (units.size() <= slot) units.resize(slot + 1);
        const auto s = now->snapshot(u);
        const auto shown = now->shown(u);
        units[slot] = {data_age_seconds(*s), s->live(now->units_[u].stale_after),
                       shown ? record_in(*shown) : std::nullopt};
    }
    if (mqtt_) metrics_->on_broker(mqtt_->stats());
    return metrics_->text(units);
}

// On the line's thread, after each cycle of one of its units.
void Gateway::on_cycle(LinePart& line, const runtime::UnitSnapshot& s)
{
    Kept& kept = *line.units.at(s.unit);
    // The one the line just published, `s` itself, shared.
    std::shared_ptr<const runtime::UnitSnapshot> published = line.line->snapshot(s.unit);
    metrics_->on_cycle(kept.slot, s);
    if (mqtt_) mqtt_->update(kept.slot, published);
    // One line at each change of the unit's state, none for each failure.
    const runtime::UnitSnapshot::State state = s.state();
    if (state != kept.logged_state) {
        std::string what = runtime::state_name(state);
        if (state == runtime::UnitSnapshot::State::offline)
            what += " after " + std::to_string(s.failed_in_a_row) + " failed cycles: " + s.last_failure;
        else if (kept.logged_state == runtime::UnitSnapshot::State::offline)
            what += " again";
        log("unit " + kept.name + " (" + line.config.name + ", slave " + std::to_string(s.slave) + "): " + what);
        kept.logged_state = state;
    }
    if (s.last_completed && !s.document.empty()) keep_document(kept, std::move(published));
}

// The snapshot of a cycle that gave a document: shown from now on, and its record's point
// added to the trend.
void Gateway::keep_document(Kept& kept, std::shared_ptr<const runtime::UnitSnapshot> snapshot)
{
    namespace doc = hr31vnt::document;
    const runtime::UnitSnapshot& s = *snapshot;
    TrendPoint point;
    point.time = std::chrono::duration_cast<std::chrono::seconds>(s.record_time.time_since_epoch())
                     .count();
    if (const std::optional<HR31VNT_Data_t> record = record_in(s)) {
        point.return_air = doc::value_in(*record, return_air_member()).number;
        point.supply_air = doc::value_in(*record, supply_air_member()).number;
        point.humidity = doc::value_in(*record, humidity_member()).number;
    }
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.shown = std::move(snapshot);
    kept.trend.add(point, s.record_steady);
}

// The unit's Kept owns the store: the pointer is good only while the caller holds the roster.
const HistoryStore* Gateway::Roster::history(std::size_t unit) const { return kept_.at(unit)->history.get(); }

void Gateway::on_history(LinePart& line, std::size_t position, const unsigned char* data, unsigned int len)
{
    Kept& kept = *line.units.at(position);
    if (!kept.history) return;
    const bool written = kept.history->append(data, len);
    // Logged when it starts and when it ends, not for every record.
    if (!written && !kept.history_failing) log(kept.history->error);
    if (written && kept.history_failing) log("history of " + kept.name + " written again");
    // Remembered for the next record, so a disk that stays full gives one line at the first failed
    // append and one when writing works again.
    kept.history_failing = !written;
}

}  // namespace gateway

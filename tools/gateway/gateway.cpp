#include "gateway.h"

#include <chrono>

#include "device/hr31vnt_data.h"
#include "log.h"
#include "runtime/control_session.h"

namespace gateway {

// What the gateway keeps of one unit beyond the line's snapshot.
struct Gateway::Kept {
    std::unique_ptr<HistoryStore> history;  // nullptr without a history folder
    bool history_failing = false;           // line thread only
    runtime::UnitSnapshot::State logged_state = runtime::UnitSnapshot::State::unknown;  // line thread only

    mutable std::mutex mutex;  // guards document and trend
    std::shared_ptr<const DocumentView> document;
    Trend trend{trend_seconds};
};

const char* link_state_name(LinkState state)
{
    switch (state) {
    case LinkState::up: return "up";
    case LinkState::down: return "down";
    case LinkState::unknown: break;
    }
    return "unknown";
}

Gateway::Gateway(const GatewayConfig& config) : write_deadline_(config.write_deadline)
{
    const std::string path = config.plugin.empty() ? runtime::default_plugin_path() : config.plugin;
    try {
        plugin_ = std::make_unique<runtime::Plugin>(path);
        plugin_->device_provider();
    } catch (const std::exception& e) {
        throw ConfigError(std::string(config.plugin.empty() ? "the plug-in: " : "plugin: ") +
                          e.what());
    }
    std::vector<Metrics::UnitLabels> labels;
    for (std::size_t l = 0; l < config.lines.size(); ++l) {
        const LineConfig& line = config.lines[l];
        runtime::Line::Options options;
        options.name = line.name;
        options.round_interval = line.poll_interval;
        // Every reader takes the document from the snapshot, never from the device.
        options.read_document = runtime::read_document;
        options.on_cycle = [this, l](const runtime::UnitSnapshot& s) { on_cycle(l, s); };
        options.on_history = [this, l](std::size_t position, const unsigned char* data,
                                       unsigned int len) { on_history(l, position, data, len); };
        lines_.push_back(std::make_unique<runtime::Line>(
            std::make_unique<runtime::LinkBus>(line.link), std::move(options)));
        first_unit_.push_back(units_.size());
        for (std::size_t u = 0; u < line.units.size(); ++u) {
            const UnitConfig& unit = line.units[u];
            try {
                lines_.back()->add_unit(plugin_->device_provider(), unit.device_id,
                                        unit.plugin_config, unit.back_off);
            } catch (const std::exception& e) {
                throw ConfigError(unit_key(l, u) + ".config: " + e.what());
            }
            units_.push_back({unit.name, l, u, unit.slave});
            labels.push_back({unit.name, line.name});
            auto kept = std::make_unique<Kept>();
            if (!config.history_folder.empty())
                kept->history = std::make_unique<HistoryStore>(
                    config.history_folder, unit.name, config.retention_days,
                    sizeof(HR31VNT_Data_t), [](const std::string& line) { log(line); });
            kept_.push_back(std::move(kept));
        }
    }
    metrics_ = std::make_unique<Metrics>(labels);
    audit_ = std::make_unique<Audit>(Audit::Settings{config.audit_file, config.audit_max_bytes, config.retention_days});
    if (config.mqtt) {
        std::vector<gateway_mqtt::UnitInfo> on_broker;
        for (const UnitInfo& u : units_) on_broker.push_back({u.name, line_name(u.line), u.slave});
        try {
            mqtt_ = std::make_unique<gateway_mqtt::Publisher>(
                *config.mqtt, on_broker,
                [this](const gateway_mqtt::Command& command,
                       std::function<void(runtime::WriteResult)> done) {
                    submit(command.unit, gateway_mqtt::control_write(command), nullptr, std::move(done));
                },
                [](const std::string& line) { log(line); });
        } catch (const std::exception& e) {
            throw ConfigError(e.what());
        }
        mqtt_->audit_with([this](const std::string& topic, std::size_t unit, const std::string& what,
                                 const std::string& payload, const runtime::WriteResult& result) {
            // The broker does not say who published a command: its ACL decides who may.
            audit_->record({"mqtt", std::nullopt, topic, units_[unit].name, what, payload}, result);
        });
    }
}

Gateway::~Gateway() { stop(); }

void Gateway::start()
{
    // A device that cannot switch the RS-485 direction as asked is refused at start.
    for (const auto& line : lines_)
        if (line->bus().settings().rs485.mode != standin::Rs485::Mode::off) {
            const standin::LinkOutcome opened = line->open_bus();
            if (opened.error == standin::LinkError::unsupported)
                throw std::runtime_error(line->options().name + ": " + opened.message);
        }
    audit_->open();
    for (const auto& kept : kept_)
        if (kept->history) kept->history->open();
    if (mqtt_) mqtt_->start();
    for (const auto& line : lines_) line->start();
}

void Gateway::stop()
{
    {
        const std::lock_guard<std::mutex> lock(stop_mutex_);
        stopping_ = true;
    }
    for (const auto& line : lines_) line->stop();
    // After the lines: a command still running hands its verdict to the publisher.
    if (mqtt_) mqtt_->stop();
    for (const auto& kept : kept_)
        if (kept->history) kept->history->close();
    audit_->close();
}

namespace {

// Hands its result to `done` exactly once: a write that never runs (its line stopped with
// it still queued) is refused as it goes.
class WriteOnce {
public:
    explicit WriteOnce(std::function<void(runtime::WriteResult)> done) : done_(std::move(done)) {}
    ~WriteOnce()
    {
        if (done_) done_(runtime::refused("the gateway stopped before the write was sent"));
    }
    void operator()(runtime::WriteResult result)
    {
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(result));
    }

private:
    std::function<void(runtime::WriteResult)> done_;
};

}  // namespace

void Gateway::submit(std::size_t unit, const runtime::ControlWrite& write,
                     std::shared_ptr<const std::atomic<bool>> gone,
                     std::function<void(runtime::WriteResult)> done)
{
    using clock = std::chrono::steady_clock;
    auto once = std::make_shared<WriteOnce>(std::move(done));
    const clock::time_point queued = clock::now();
    auto posted = post(unit, [this, write, gone, once, queued](runtime::UnitAccess& access) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - queued);
        if (gone && *gone)
            (*once)(runtime::refused("whoever asked for it had gone before the line got to it"));
        else if (waited > write_deadline_)
            (*once)(runtime::refused("it waited " + std::to_string(waited.count()) +
                                     " ms for the unit's line, longer than the write deadline of " +
                                     std::to_string(write_deadline_.count()) + " ms"));
        else
            (*once)(runtime::carry_out(access, write));
    });
    if (!posted) (*once)(runtime::refused("the gateway is stopping"));
}

std::optional<std::size_t> Gateway::find_unit(const std::string& name) const
{
    for (std::size_t i = 0; i < units_.size(); ++i)
        if (units_[i].name == name) return i;
    return std::nullopt;
}

const std::string& Gateway::line_name(std::size_t line) const
{
    return lines_.at(line)->options().name;
}

LinkState Gateway::link_of(const runtime::UnitSnapshot& s)
{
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
LinkState Gateway::line_link(std::size_t line) const
{
    LinkState state = LinkState::unknown;
    for (std::size_t p = 0; p < lines_.at(line)->size(); ++p) {
        const LinkState unit = link_of(*snapshot(unit_of(line, p)));
        if (unit == LinkState::up) return LinkState::up;
        if (unit == LinkState::down) state = LinkState::down;
    }
    return state;
}

std::shared_ptr<const runtime::UnitSnapshot> Gateway::snapshot(std::size_t unit) const
{
    const UnitInfo& u = units_.at(unit);
    return lines_.at(u.line)->snapshot(u.position);
}

std::shared_ptr<const DocumentView> Gateway::document(std::size_t unit) const
{
    const Kept& kept = *kept_.at(unit);
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.document;
}

std::vector<TrendPoint> Gateway::trend(std::size_t unit) const
{
    const Kept& kept = *kept_.at(unit);
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.trend.points();
}

std::string Gateway::metrics_text()
{
    std::vector<std::optional<double>> ages;
    for (std::size_t u = 0; u < units_.size(); ++u) ages.push_back(data_age_seconds(*snapshot(u)));
    return metrics_->text(ages);
}

// On the line's thread, after each cycle of one of its units.
void Gateway::on_cycle(std::size_t line, const runtime::UnitSnapshot& s)
{
    const std::size_t unit = unit_of(line, s.unit);
    metrics_->on_cycle(unit, s);
    if (mqtt_) mqtt_->update(unit, lines_[line]->snapshot(s.unit));
    Kept& kept = *kept_[unit];
    // One line at each change of the unit's state, none for each failure.
    const runtime::UnitSnapshot::State state = s.state();
    if (state != kept.logged_state) {
        std::string what = runtime::state_name(state);
        if (state == runtime::UnitSnapshot::State::offline)
            what += " after " + std::to_string(s.failed_in_a_row) + " failed cycles: " + s.last_failure;
        else if (kept.logged_state == runtime::UnitSnapshot::State::offline)
            what += " again";
        log("unit " + units_[unit].name + " (" + line_name(line) + ", slave " +
            std::to_string(s.slave) + "): " + what);
        kept.logged_state = state;
    }
    if (s.last_completed && !s.document.empty()) keep_document(unit, s);
}

// The document of the cycle's record, as the line read it.
void Gateway::keep_document(std::size_t unit, const runtime::UnitSnapshot& s)
{
    Kept& kept = *kept_[unit];
    // A unit's values stay put for many cycles: the same text is the same document, its
    // parse and its metrics as they are. Only the line's thread writes kept.document.
    std::shared_ptr<const DocumentView> view = document(unit);
    if (!view || view->text != s.document) {
        std::optional<DocumentView> fresh = view_document(s.document);
        if (!fresh) return;
        metrics_->on_document(unit, fresh->document);
        view = std::make_shared<const DocumentView>(std::move(*fresh));
    }

    TrendPoint point;
    point.time = std::chrono::duration_cast<std::chrono::seconds>(s.record_time.time_since_epoch())
                     .count();
    point.return_air = number_in(view->document, return_air_member());
    point.supply_air = number_in(view->document, supply_air_member());
    point.humidity = number_in(view->document, humidity_member());

    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.document = std::move(view);
    kept.trend.add(point, s.record_steady);
}

const HistoryStore* Gateway::history(std::size_t unit) const { return kept_.at(unit)->history.get(); }

void Gateway::on_history(std::size_t line, std::size_t position, const unsigned char* data,
                         unsigned int len)
{
    Kept& kept = *kept_[unit_of(line, position)];
    if (!kept.history) return;
    const bool written = kept.history->append(data, len);
    // Logged when it starts and when it ends, not for every record.
    if (!written && !kept.history_failing) log(kept.history->error);
    if (written && kept.history_failing)
        log("history of " + units_[unit_of(line, position)].name + " written again");
    kept.history_failing = !written;
}

}  // namespace gateway

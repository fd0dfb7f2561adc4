#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audit.h"
#include "config.h"
#include "history_store.h"
#include "metrics.h"
#include "mqtt/publisher.h"
#include "runtime/line.h"
#include "runtime/plugin.h"
#include "trend.h"
#include "write_path.h"

namespace gateway {

// A configuration the plug-in or the system refuses: one line naming the key.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LinkState { unknown, up, down };
const char* link_state_name(LinkState state);

// The service's core: the configured lines, each polling its units on its own thread,
// and what it keeps of them (the snapshots shown, trends, history files, metrics), all
// made from the lines' snapshots. Readers on any thread take what is kept; only writes
// are posted to a unit's line. A reload replaces the set of lines and units whole (a
// Roster): a reader that took one roster sees one configuration's units however long it
// holds it.
class Gateway {
public:
    // Loads the plug-in and puts every unit on its line; nothing is sent yet. Throws
    // ConfigError when the plug-in cannot be loaded or refuses a unit.
    explicit Gateway(const GatewayConfig& config);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Opens the audit file and the history folders (throws std::runtime_error when one
    // cannot be) and starts every line's thread.
    void start();
    // Refuses new requests, then ends each line's turn in progress and joins its thread;
    // writes still queued are refused. Closes the history files and the audit.
    void stop();

    // What a reload changed, for its log line.
    struct ReloadChanges {
        std::vector<std::string> lines_kept, lines_restarted, lines_started, lines_stopped;
        std::vector<std::string> units_added, units_removed;
    };
    // Takes the lines and units of `next` (already read and checked whole), started after
    // start(). A line whose settings and units are as they were goes on polling untouched;
    // a changed one is stopped after its turn in progress and started anew (its units
    // keeping their documents, trends and history files); added and removed lines and
    // units appear and disappear everywhere. Throws ConfigError, with nothing changed,
    // when the plug-in refuses a unit. The settings a reload cannot change (the plug-in,
    // the history folder, the broker, ...) stay as they were at the start; see
    // needs_restart(). Not on two threads at once.
    ReloadChanges reload(const GatewayConfig& next);

    struct UnitInfo {
        std::string name;
        std::size_t line = 0;
        std::size_t position = 0;  // on its line
        int slave = 0;
        // Its values are stale once its latest record is older (runtime::UnitSnapshot::stale).
        std::chrono::milliseconds stale_after{};
    };
    struct LinePart;
    struct Kept;
    // One configuration's lines and units, never changed once made: unit and line numbers
    // are positions in it.
    class Roster {
    public:
        const std::vector<UnitInfo>& units() const { return units_; }
        std::optional<std::size_t> find_unit(const std::string& name) const;
        std::size_t line_count() const { return lines_.size(); }
        const std::string& line_name(std::size_t line) const;
        LinkState line_link(std::size_t line) const;
        std::shared_ptr<const runtime::UnitSnapshot> snapshot(std::size_t unit) const;
        // The snapshot whose record and document the gateway shows of the unit: its latest
        // completed cycle's that gave a document; nullptr before the first. Unlike the
        // line's, it stays through a reload that starts the unit's line anew.
        std::shared_ptr<const runtime::UnitSnapshot> shown(std::size_t unit) const;
        std::vector<TrendPoint> trend(std::size_t unit) const;
        // The unit's history; nullptr without a history folder.
        const HistoryStore* history(std::size_t unit) const;

    private:
        friend class Gateway;
        std::vector<std::shared_ptr<LinePart>> lines_;
        std::vector<UnitInfo> units_;
        std::vector<std::shared_ptr<Kept>> kept_;  // by unit
    };
    // The lines and units now; a reload puts a new roster in its place.
    std::shared_ptr<const Roster> roster() const;

    // Each over the roster of the moment: for one answer, take roster() once instead.
    std::vector<UnitInfo> units() const { return roster()->units(); }
    std::optional<std::size_t> find_unit(const std::string& name) const { return roster()->find_unit(name); }
    std::size_t line_count() const { return roster()->line_count(); }
    std::string line_name(std::size_t line) const { return roster()->line_name(line); }
    LinkState line_link(std::size_t line) const { return roster()->line_link(line); }
    std::shared_ptr<const runtime::UnitSnapshot> snapshot(std::size_t unit) const
    {
        return roster()->snapshot(unit);
    }
    std::shared_ptr<const runtime::UnitSnapshot> shown(std::size_t unit) const { return roster()->shown(unit); }
    std::vector<TrendPoint> trend(std::size_t unit) const { return roster()->trend(unit); }
    static LinkState link_of(const runtime::UnitSnapshot& snapshot);
    static std::optional<double> data_age_seconds(const runtime::UnitSnapshot& snapshot);

    Metrics& metrics() { return *metrics_; }
    // Every write attempt's line (HTTP's and MQTT's).
    Audit& audit() { return *audit_; }
    // Where every write ends, from either door.
    WritePath& writes() { return *writes_; }
    // The MQTT publisher; nullptr without a broker in the configuration.
    const gateway_mqtt::Publisher* mqtt() const { return mqtt_.get(); }
    std::string metrics_text();

    // Runs `work(runtime::UnitAccess&)` on the line thread of the unit of that name, in
    // the roster of the moment; nothing once stop() has begun or when there is no such
    // unit.
    template <typename Work>
    auto post(const std::string& unit, Work work)
        -> std::optional<std::future<std::invoke_result_t<Work&, runtime::UnitAccess&>>>
    {
        // Held while a reload swaps the lines, so that nothing is queued to a line it
        // stopped.
        const std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stopping_) return std::nullopt;
        runtime::Line* line = nullptr;
        std::size_t position = 0;
        if (!find_line(unit, line, position)) return std::nullopt;
        return line->post(position, std::move(work));
    }

    // How long a trend reaches back.
    static constexpr long long trend_seconds = 3600;

private:
    std::shared_ptr<LinePart> make_line(const LineConfig& line, std::size_t index,
                                        const Roster* before);
    void on_cycle(LinePart& line, const runtime::UnitSnapshot& snapshot);
    void on_history(LinePart& line, std::size_t position, const unsigned char* data,
                    unsigned int len);
    void keep_document(Kept& kept, std::shared_ptr<const runtime::UnitSnapshot> snapshot);
    bool find_line(const std::string& unit, runtime::Line*& line, std::size_t& position) const;
    std::optional<std::string> queue_write(const std::string& unit, WritePath::LineWork work);
    void count_write(const std::string& unit, Door door, runtime::Verdict verdict);
    void take_command(const gateway_mqtt::Command& command, gateway_mqtt::CommandAnswer answer);
    std::vector<gateway_mqtt::BrokerUnit> broker_units(const Roster& roster) const;

    std::unique_ptr<runtime::Plugin> plugin_;
    // Of the configuration at the start: what a reload does not change.
    const std::string history_folder_;
    const int retention_days_;
    std::unique_ptr<Metrics> metrics_;
    std::unique_ptr<Audit> audit_;
    std::unique_ptr<WritePath> writes_;
    std::unique_ptr<gateway_mqtt::Publisher> mqtt_;  // stopped after the lines

    mutable std::mutex roster_mutex_;  // guards roster_ and slots_
    std::shared_ptr<const Roster> roster_;
    // Each unit's number in the metrics and on the broker, by name: kept for as long as
    // a unit of that name is configured, never given to another.
    std::map<std::string, std::size_t> slots_;
    std::size_t next_slot_ = 0;

    std::mutex stop_mutex_;
    bool stopping_ = false;
    bool started_ = false;
};

}  // namespace gateway

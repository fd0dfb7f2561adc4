#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "audit.h"
#include "config.h"
#include "document_view.h"
#include "history_store.h"
#include "metrics.h"
#include "mqtt/publisher.h"
#include "runtime/line.h"
#include "runtime/plugin.h"
#include "trend.h"

namespace gateway {

// A configuration the plug-in or the system refuses: one line naming the key.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LinkState { unknown, up, down };
const char* link_state_name(LinkState state);

// The service's core: the configured lines, each polling its units on its own thread,
// and what it keeps of them (documents, trends, history files, metrics), all made from
// the lines' snapshots. Readers on any thread take what is kept; only writes are posted
// to a unit's line.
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

    struct UnitInfo {
        std::string name;
        std::size_t line = 0;
        std::size_t position = 0;  // on its line
        int slave = 0;
    };
    const std::vector<UnitInfo>& units() const { return units_; }
    std::optional<std::size_t> find_unit(const std::string& name) const;
    std::size_t line_count() const { return lines_.size(); }
    const std::string& line_name(std::size_t line) const;
    LinkState line_link(std::size_t line) const;

    std::shared_ptr<const runtime::UnitSnapshot> snapshot(std::size_t unit) const;
    // The document of the unit's latest completed cycle; nullptr before the first.
    std::shared_ptr<const DocumentView> document(std::size_t unit) const;
    std::vector<TrendPoint> trend(std::size_t unit) const;
    // The unit's history; nullptr without a history folder.
    const HistoryStore* history(std::size_t unit) const;
    static LinkState link_of(const runtime::UnitSnapshot& snapshot);
    static std::optional<double> data_age_seconds(const runtime::UnitSnapshot& snapshot);

    Metrics& metrics() { return *metrics_; }
    // Every write attempt's line (HTTP's and MQTT's).
    Audit& audit() { return *audit_; }
    // The MQTT publisher; nullptr without a broker in the configuration.
    const gateway_mqtt::Publisher* mqtt() const { return mqtt_.get(); }
    std::string metrics_text();

    // Runs `work(runtime::UnitAccess&)` on the unit's line thread; nothing once stop()
    // has begun.
    template <typename Work>
    auto post(std::size_t unit, Work work)
        -> std::optional<std::future<std::invoke_result_t<Work&, runtime::UnitAccess&>>>
    {
        const std::lock_guard<std::mutex> lock(stop_mutex_);
        if (stopping_) return std::nullopt;
        const UnitInfo& u = units_.at(unit);
        return lines_.at(u.line)->post(u.position, std::move(work));
    }

    // Carries `write` out on the unit's line and hands its result to `done`, on the line's
    // thread. Refused unsent when `gone` is set by the time the line gets to it (whoever
    // asked no longer waits) or when it waited there longer than the write deadline;
    // refused at once while the gateway stops, and when the line stops first.
    void submit(std::size_t unit, const runtime::ControlWrite& write,
                std::shared_ptr<const std::atomic<bool>> gone,
                std::function<void(runtime::WriteResult)> done);

    // How long a trend reaches back.
    static constexpr long long trend_seconds = 3600;

private:
    struct Kept;
    void on_cycle(std::size_t line, const runtime::UnitSnapshot& snapshot);
    void on_history(std::size_t line, std::size_t position, const unsigned char* data,
                    unsigned int len);
    void keep_document(std::size_t unit, const runtime::UnitSnapshot& snapshot);
    std::size_t unit_of(std::size_t line, std::size_t position) const
    {
        return first_unit_.at(line) + position;
    }

    std::unique_ptr<runtime::Plugin> plugin_;
    std::vector<std::unique_ptr<runtime::Line>> lines_;
    std::vector<std::size_t> first_unit_;  // of each line, in units_
    std::vector<UnitInfo> units_;
    std::vector<std::unique_ptr<Kept>> kept_;
    std::unique_ptr<Metrics> metrics_;
    std::unique_ptr<Audit> audit_;
    std::unique_ptr<gateway_mqtt::Publisher> mqtt_;  // stopped after the lines
    const std::chrono::milliseconds write_deadline_;

    std::mutex stop_mutex_;
    bool stopping_ = false;
};

}  // namespace gateway

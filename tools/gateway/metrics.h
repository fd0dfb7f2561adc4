#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/hr31vnt_data.h"
#include "mqtt/publisher.h"
#include "runtime/control_session.h"
#include "runtime/unit_state.h"
#include "status/document_keys.h"
#include "write_attempt.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace gateway {

// The gateway's Prometheus metrics: the counters filled as cycles and writes happen, each
// unit's from its line's thread only, and the values of the units' records decoded when a
// scrape asks for them, on the scrape's thread; read as the text exposition format from
// any thread.
//
// The documents' values (most of the series) sit in a registry of their own whose text
// is kept from one scrape to the next until a value changes: a unit's values stay put for
// many cycles, while its counters and data age move with every one. Only a unit whose
// values are live exports them: one that is stale or has no record yet shows its
// hr31vnt_unit_up 0, its data age, link, online state and counters alone.
class Metrics {
public:
    struct UnitLabels {
        std::string unit;
        std::string line;
    };
    // Units numbered from 0 in the order given.
    explicit Metrics(const std::vector<UnitLabels>& units);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // A reload's: a unit's series made under a number no unit has, taken away, or the
    // unit on a new line whose snapshots count from zero again (its counters go on), while
    // no line polls it. A number without a unit is passed over by everything.
    void add_unit(std::size_t unit, const UnitLabels& labels);
    void remove_unit(std::size_t unit);
    void move_unit(std::size_t unit, const std::string& line);

    void on_cycle(std::size_t unit, const runtime::UnitSnapshot& snapshot);
    // A write a door took for the unit, as it ended (see WritePath).
    void on_write(std::size_t unit, Door door, runtime::Verdict verdict);

    // The MQTT side's figures as the publisher has them now: called before text() by a
    // gateway with a broker, from any thread.
    void on_broker(const gateway_mqtt::Publisher::Stats& stats);

    // What a scrape shows of a unit beyond its counters.
    struct UnitNow {
        std::optional<double> data_age;  // nothing before its first record
        bool live = false;               // its values are exported
        // The record its values are decoded from, as the document of that record shows
        // them; nothing before the first, its values NaN until then.
        std::optional<HR31VNT_Data_t> record = std::nullopt;
    };
    // The exposition text, each unit as given by its number. Scrapes take turns: each
    // brings the values up to the records given.
    std::string text(const std::vector<UnitNow>& units);

private:
    struct Unit;
    struct Families;
    std::unique_ptr<Unit> make_unit(const UnitLabels& labels);
    void remove_series(Unit& unit);
    // Sets the unit's values to those of `record`; whether any of them changed.
    static bool show_record(Unit& unit, const HR31VNT_Data_t& record);
    // The text of the documents' families, the units named left out, made anew once a
    // value or the units left out have changed.
    std::string document_text(const std::set<std::string>& not_live);

    std::shared_ptr<prometheus::Registry> registry_;           // cycles, links, ages, writes
    std::shared_ptr<prometheus::Registry> document_registry_;  // the documents' values
    std::atomic<std::uint64_t> document_changes_{0};
    // Held by a scrape while it brings the values up to its records and takes their text:
    // guards each unit's shown record and the three below.
    std::mutex document_text_mutex_;
    std::uint64_t document_text_changes_ = ~std::uint64_t{0};
    std::set<std::string> document_text_not_live_;
    std::string document_text_;
    prometheus::Family<prometheus::Counter>* failures_ = nullptr;
    prometheus::Family<prometheus::Counter>* writes_ = nullptr;
    struct Broker;
    std::mutex broker_mutex_;  // guards broker_
    std::unique_ptr<Broker> broker_;  // made at the first on_broker()
    std::unique_ptr<Families> families_;
    // Shared by those who use a unit's series, held alone by a reload changing the units.
    mutable std::shared_mutex units_mutex_;
    std::vector<std::unique_ptr<Unit>> units_;  // by number; nullptr: none
};

}  // namespace gateway

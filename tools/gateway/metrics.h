#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "runtime/control_session.h"
#include "runtime/unit_state.h"
#include "status/document_keys.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace gateway {

// The gateway's Prometheus metrics, filled as cycles, documents and writes happen, and
// read as the text exposition format. Each unit's figures are updated from its line's
// thread only; the registries may be read from any thread.
//
// The documents' values (most of the series) sit in a registry of their own whose text
// is kept from one scrape to the next until a document changes: a unit's values stay put
// for many cycles, while its counters and data age move with every one. Only a unit
// whose values are live exports them: one that is stale or has no record yet shows its
// hr31vnt_unit_up 0, its data age, link, online state and counters alone.
class Metrics {
public:
    struct UnitLabels {
        std::string unit;
        std::string line;
    };
    explicit Metrics(const std::vector<UnitLabels>& units);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void on_cycle(std::size_t unit, const runtime::UnitSnapshot& snapshot);
    void on_document(std::size_t unit, const Json::Value& document);
    void on_write(std::size_t unit, runtime::Verdict verdict);

    // What a scrape shows of a unit beyond its counters.
    struct UnitNow {
        std::optional<double> data_age;  // nothing before its first record
        bool live = false;               // its values are exported
    };
    // The exposition text, each unit as given.
    std::string text(const std::vector<UnitNow>& units);

private:
    struct Unit;
    // The text of the documents' families of the live units, made anew once a document or
    // the live units have changed.
    std::string document_text(const std::vector<bool>& live);

    std::shared_ptr<prometheus::Registry> registry_;           // cycles, links, ages, writes
    std::shared_ptr<prometheus::Registry> document_registry_;  // the documents' values
    std::atomic<std::uint64_t> document_changes_{0};
    std::mutex document_text_mutex_;  // guards the two below
    std::uint64_t document_text_changes_ = ~std::uint64_t{0};
    std::vector<bool> document_text_live_;
    std::string document_text_;
    prometheus::Family<prometheus::Counter>* failures_ = nullptr;
    prometheus::Family<prometheus::Counter>* writes_ = nullptr;
    std::vector<std::unique_ptr<Unit>> units_;
};

}  // namespace gateway

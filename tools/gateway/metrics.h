#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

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

// The gateway's Prometheus metrics: one registry, filled as cycles, documents and writes
// happen, and read as the text exposition format. Each unit's figures are updated from
// its line's thread only; the registry itself may be read from any thread.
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
    void on_write(std::size_t unit, const std::string& verdict);

    // The exposition text, with each unit's data age as given (nothing before its first
    // record).
    std::string text(const std::vector<std::optional<double>>& data_ages);

private:
    struct Unit;
    std::shared_ptr<prometheus::Registry> registry_;
    prometheus::Family<prometheus::Counter>* failures_ = nullptr;
    prometheus::Family<prometheus::Counter>* writes_ = nullptr;
    std::vector<std::unique_ptr<Unit>> units_;
};

}  // namespace gateway

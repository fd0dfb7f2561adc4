#pragma once
// The centre's Prometheus metrics, for one central Prometheus: the fleet's figures site
// by site (units by state, standing alarms, the latest message's age, the messages taken
// and the check of their numbering) and the centre's own (its consumer, its commands),
// made from what the fleet, the consumer and the command desk hold when a scrape asks.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "consumer.h"
#include "fleet_view.h"

namespace prometheus {
class Counter;
class Gauge;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace fleet {

class CentreMetrics {
public:
    CentreMetrics();
    ~CentreMetrics();
    CentreMetrics(const CentreMetrics&) = delete;
    CentreMetrics& operator=(const CentreMetrics&) = delete;

    struct Centre {
        bool connected = false;
        Consumer::Stats consumer;
        std::map<std::string, std::uint64_t> commands;  // by outcome
    };
    // The exposition text; scrapes take turns.
    std::string text(const Fleet& fleet, const Centre& centre);

private:
    struct Families;
    struct SiteSeries;
    SiteSeries& site_series(const std::string& site);

    std::mutex mutex_;  // scrapes take turns
    std::unique_ptr<prometheus::Registry> registry_;
    std::unique_ptr<Families> families_;
    std::map<std::string, std::unique_ptr<SiteSeries>> sites_;
};

}  // namespace fleet

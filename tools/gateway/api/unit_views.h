#pragma once
// What the API shows of the units: the list of them all, each one's latest document, and
// its trend. Each reads what the lines' snapshots gave, never a device.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway.h"
#include "http/message.h"

namespace gateway {

// GET /api/units: each unit with its line, link, state and age, and what the list shows of
// its latest record, made once for each record, on the first request that lists it.
class UnitList {
public:
    UnitList();
    void serve(const Gateway::Roster& roster, Response& res);

private:
    // What the unit list shows of a unit's record, as JSON text.
    struct UnitSummary {
        // The record it was made of. The document is made of the record whole (its
        // update time too): the same record, the same document.
        std::vector<unsigned char> record;
        std::string alarms = "[]";
        std::string values = "{}";
    };
    std::shared_ptr<const UnitSummary> summary_of(const std::string& unit,
                                                  const std::shared_ptr<const runtime::UnitSnapshot>& shown);
    // The summaries of units a reload removed.
    void forget_summaries(const Gateway::Roster& roster);

    std::mutex summaries_mutex_;
    std::map<std::string, std::shared_ptr<const UnitSummary>> summaries_;  // by unit name
    const std::shared_ptr<const UnitSummary> empty_summary_ = std::make_shared<const UnitSummary>();
    const std::string main_keys_;  // the keys the list leads with, as JSON text
};

// GET /api/units/NAME: the unit's state and its latest document as the line read it.
void serve_unit_document(const Gateway::Roster& roster, const std::string& name, Response& res);

// GET /api/units/NAME/trend: the points of the unit's trend, with the document's keys of
// its series and what each is measured in.
void serve_unit_trend(const Gateway::Roster& roster, const std::string& name, Response& res);

}  // namespace gateway

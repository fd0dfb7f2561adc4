#include "api/unit_views.h"

#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <json/writer.h>

#include "api/answers.h"
#include "json_io.h"
#include "unit_values.h"

namespace gateway {
namespace {

// What a trend point's text takes at most: four members, three numbers and a time.
constexpr std::size_t point_text_room = 96;

// As json_text writes the number (null when there is none), after `text`.
void append_number(std::string& text, const std::optional<double>& value)
{
    if (value)
        text += Json::valueToString(*value, json_precision);
    else
        text += "null";
}

Json::Value optional_number(const std::optional<double>& value)
{
    return value ? Json::Value(*value) : Json::Value(Json::nullValue);
}

std::string main_keys_text()
{
    Json::Value keys(Json::arrayValue);
    for (const auto* m : main_members()) keys.append(m->key);
    return json_text(keys);
}

// Whether the unit's values are out of date: it is offline, or its record is older
// than its stale_after_s.
bool stale(const Gateway::UnitInfo& info, const runtime::UnitSnapshot& snapshot)
{
    return snapshot.stale(info.stale_after);
}

}  // namespace

UnitList::UnitList() : main_keys_(main_keys_text()) {}

// Members in the order Json::Value writes them (by name), so that the list reads as
// one Json::Value of it would.
void UnitList::serve(const Gateway::Roster& roster, Response& res)
{
    std::string body = "{\"units\":[";
    for (std::size_t u = 0; u < roster.units().size(); ++u) {
        const Gateway::UnitInfo& info = roster.units()[u];
        const auto snapshot = roster.snapshot(u);
        const std::shared_ptr<const UnitSummary> summary = summary_of(info.name, roster.shown(u));
        if (u > 0) body += ',';
        body += "{\"alarms\":" + summary->alarms;
        body += ",\"data_age\":" + json_text(optional_number(Gateway::data_age_seconds(*snapshot)));
        body += ",\"line\":" + json_text(roster.line_name(info.line));
        body += ",\"link\":\"" + std::string(link_state_name(Gateway::link_of(*snapshot))) + '"';
        body += ",\"main\":" + main_keys_ + ",\"name\":" + json_text(info.name) +
                ",\"slave\":" + std::to_string(info.slave);
        body += std::string(",\"stale\":") + (stale(info, *snapshot) ? "true" : "false");
        body += ",\"state\":\"" + std::string(runtime::state_name(snapshot->state())) + '"';
        body += ",\"values\":" + summary->values + "}";
    }
    body += "]}";
    res.status = 200;
    res.set_content(body, json_type);
    forget_summaries(roster);
}

std::shared_ptr<const UnitList::UnitSummary> UnitList::summary_of(
    const std::string& unit, const std::shared_ptr<const runtime::UnitSnapshot>& shown)
{
    {
        const std::lock_guard<std::mutex> lock(summaries_mutex_);
        const auto found = summaries_.find(unit);
        if (found != summaries_.end() && (!shown || found->second->record == shown->record))
            return found->second;
        if (!shown) return empty_summary_;
    }
    auto made = std::make_shared<UnitSummary>();
    made->record = shown->record;
    if (const std::optional<HR31VNT_Data_t> record = record_in(*shown)) {
        made->alarms = json_text(standing_alarms(*record));
        made->values = json_text(listed_values(*record, shown->document));
    }
    const std::lock_guard<std::mutex> lock(summaries_mutex_);
    summaries_[unit] = made;
    return made;
}

void UnitList::forget_summaries(const Gateway::Roster& roster)
{
    const std::lock_guard<std::mutex> lock(summaries_mutex_);
    if (summaries_.size() <= roster.units().size()) return;
    for (auto it = summaries_.begin(); it != summaries_.end();)
        it = roster.find_unit(it->first) ? std::next(it) : summaries_.erase(it);
}

void serve_unit_document(const Gateway::Roster& roster, const std::string& name, Response& res)
{
    const std::optional<std::size_t> unit = unit_named(roster, name, res);
    if (!unit) return;
    // The document of the latest completed cycle, as the line read it.
    const std::shared_ptr<const runtime::UnitSnapshot> shown = roster.shown(*unit);
    if (!shown) {
        set_error(res, 503, "no document yet: the unit has completed no cycle");
        return;
    }
    const auto snapshot = roster.snapshot(*unit);
    // The document goes in as the device wrote it, member order and all.
    std::string body = "{\"name\":" + json_text(name) + ",\"data_age\":" +
                       json_text(optional_number(Gateway::data_age_seconds(*snapshot))) +
                       ",\"stale\":" + (stale(roster.units()[*unit], *snapshot) ? "true" : "false") +
                       ",\"link\":" + json_text(link_state_name(Gateway::link_of(*snapshot))) +
                       ",\"state\":" + json_text(runtime::state_name(snapshot->state())) +
                       ",\"document\":" + shown->document + "}";
    res.set_content(body, json_type);
}

// Written as text point by point, in the order Json::Value writes members (by name):
// an hour of points made into Json::Values would be some 15,000 of them for every
// request, a peak that the allocator keeps.
void serve_unit_trend(const Gateway::Roster& roster, const std::string& name, Response& res)
{
    const std::optional<std::size_t> unit = unit_named(roster, name, res);
    if (!unit) return;
    // The document's names of the trend's series and what each is measured in, for the
    // chart's legend and axes.
    const std::pair<const char*, const hr31vnt::document::Member&> series[] = {
        {"return_air", return_air_member()},
        {"supply_air", supply_air_member()},
        {"humidity", humidity_member()},
    };
    Json::Value keys;
    Json::Value units;
    for (const auto& [field, member] : series) {
        keys[field] = member.key;
        units[field] = hr31vnt::document::unit_of(member.quantity).symbol;
    }
    const std::vector<TrendPoint> points = roster.trend(*unit);
    std::string body = "{\"keys\":" + json_text(keys) + ",\"points\":[";
    body.reserve(body.size() + points.size() * point_text_room);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const TrendPoint& p = points[i];
        if (i > 0) body += ',';
        body += "{\"humidity\":";
        append_number(body, p.humidity);
        body += ",\"return_air\":";
        append_number(body, p.return_air);
        body += ",\"supply_air\":";
        append_number(body, p.supply_air);
        body += ",\"t\":";
        body += std::to_string(p.time);
        body += '}';
    }
    body += "],\"units\":" + json_text(units) + "}";
    res.status = 200;
    res.set_content(body, json_type);
}

}  // namespace gateway

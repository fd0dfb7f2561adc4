#include "api/fleet_views.h"

#include "api/json_answers.h"
#include "json_io.h"
#include "time_text.h"

namespace fleet {
namespace {

Json::Value time_or_null(const std::optional<Time>& time)
{
    return time ? Json::Value(tools::utc_text_ms(*time)) : Json::Value(Json::nullValue);
}

Json::Value age_or_null(const std::optional<Time>& time, Time now)
{
    return time ? Json::Value(std::chrono::duration<double>(now - *time).count()) : Json::Value(Json::nullValue);
}

Json::Value alarm_names(const AlarmSet& alarms)
{
    Json::Value names(Json::arrayValue);
    for (std::size_t i = 0; i < alarm_members().size(); ++i)
        if (alarms.test(i)) names.append(alarm_members()[i]->name);
    return names;
}

const char* availability_name(Availability a)
{
    return a == Availability::online ? "online" : a == Availability::offline ? "offline" : "unknown";
}

Json::Value unit_json(const Fleet& fleet, const std::string& name, const UnitView& u, Time now)
{
    Json::Value unit;
    unit["name"] = name;
    unit["configured"] = u.configured;
    unit["state"] = unit_state_name(fleet.state_of(u, now));
    unit["alarms"] = alarm_names(u.alarms);
    unit["state_time"] = time_or_null(u.state_time);
    unit["data_age"] = age_or_null(u.state_time, now);
    unit["availability"] = availability_name(u.availability);
    return unit;
}

Json::Value numbering_json(const Numbering& n)
{
    Json::Value numbering;
    numbering["received"] = Json::UInt64(n.received());
    numbering["highest"] = Json::UInt64(n.highest());
    numbering["missing"] = Json::UInt64(n.missing_now());
    numbering["missing_found"] = Json::UInt64(n.missing_found());
    numbering["late"] = Json::UInt64(n.late());
    numbering["duplicates"] = Json::UInt64(n.duplicates());
    numbering["dropped"] = Json::UInt64(n.dropped());
    numbering["unaccounted"] = Json::UInt64(n.unaccounted());
    Json::Value open(Json::arrayValue);
    for (const NumberRange& r : n.open()) open.append(range_text(r));
    numbering["open"] = open;
    return numbering;
}

// The site; its units all (`every`), or only those troubled.
Json::Value site_json(const Fleet& fleet, const std::string& name, const SiteView& site, Time now, bool every,
                      Json::Value& totals)
{
    Json::Value s;
    s["name"] = name;
    s["configured"] = site.configured;
    s["last_message"] = time_or_null(site.last_message);
    s["last_message_age"] = age_or_null(site.last_message, now);
    const bool quiet = fleet.quiet(site, now);
    s["quiet"] = quiet;
    s["quiet_since"] = quiet ? time_or_null(site.last_message) : Json::Value(Json::nullValue);
    Json::Value counts;
    for (const UnitState state : unit_states) counts[unit_state_name(state)] = 0;
    counts["alarmed"] = 0;
    counts["total"] = Json::UInt64(site.units.size());
    std::size_t standing = 0;
    Json::Value units(Json::arrayValue);
    for (const auto& [unit_name, unit] : site.units) {
        const UnitState state = fleet.state_of(unit, now);
        counts[unit_state_name(state)] = counts[unit_state_name(state)].asUInt64() + 1;
        counts["alarmed"] = counts["alarmed"].asUInt64() + unit.alarms.any();
        standing += unit.alarms.count();
        if (every || state != UnitState::online || unit.alarms.any()) units.append(unit_json(fleet, unit_name, unit, now));
    }
    s["counts"] = counts;
    s[every ? "units" : "troubled"] = units;
    s["standing_alarms"] = Json::UInt64(standing);
    s["numbering"] = numbering_json(site.numbering);
    for (const std::string& key : counts.getMemberNames()) totals[key] = totals[key].asUInt64() + counts[key].asUInt64();
    totals["sites"] = totals["sites"].asUInt64() + 1;
    totals["quiet"] = totals["quiet"].asUInt64() + quiet;
    return s;
}

}  // namespace

bool knows_unit(const Fleet& fleet, const std::string& site, const std::string& unit)
{
    return fleet.read([&](const Fleet::Sites& sites) {
        const auto found = sites.find(site);
        return found != sites.end() && found->second.units.count(unit) > 0;
    });
}

void serve_sites(const Fleet& fleet, gateway::Response& res)
{
    const Time now = std::chrono::system_clock::now();
    Json::Value body;
    body["time"] = tools::utc_text_ms(now);
    body["stale_after_s"] = Json::Int64(fleet.settings().stale_after.count());
    body["quiet_after_s"] = Json::Int64(fleet.settings().quiet_after.count());
    Json::Value totals(Json::objectValue);
    Json::Value sites(Json::arrayValue);
    fleet.read([&](const Fleet::Sites& all) {
        for (const auto& [name, site] : all) sites.append(site_json(fleet, name, site, now, false, totals));
        return 0;
    });
    body["sites"] = sites;
    body["totals"] = totals;
    gateway::set_json(res, 200, body);
}

void serve_site(const Fleet& fleet, const std::string& name, gateway::Response& res)
{
    const Time now = std::chrono::system_clock::now();
    Json::Value totals(Json::objectValue);
    const std::optional<Json::Value> site = fleet.read([&](const Fleet::Sites& all) -> std::optional<Json::Value> {
        const auto found = all.find(name);
        if (found == all.end()) return std::nullopt;
        return site_json(fleet, name, found->second, now, true, totals);
    });
    if (!site) {
        gateway::set_error(res, 404, "no site named " + name);
        return;
    }
    gateway::set_json(res, 200, *site);
}

void serve_unit(const Fleet& fleet, LatestStates& latest, const std::string& site, const std::string& name,
                gateway::Response& res)
{
    const Time now = std::chrono::system_clock::now();
    std::optional<Json::Value> unit = fleet.read([&](const Fleet::Sites& all) -> std::optional<Json::Value> {
        const auto found = all.find(site);
        if (found == all.end()) return std::nullopt;
        const auto u = found->second.units.find(name);
        if (u == found->second.units.end()) return std::nullopt;
        return unit_json(fleet, name, u->second, now);
    });
    if (!unit) {
        gateway::set_error(res, 404, "no unit named " + name + " at a site named " + site);
        return;
    }
    (*unit)["site"] = site;
    std::optional<std::string> document;
    try {
        document = latest.document(site, name);
    } catch (const NatsError& e) {
        gateway::set_error(res, 503, e.what());
        return;
    }
    // The document goes in as the site sent it, member order and all, once it reads as an
    // object: the bucket takes whatever a client of the servers puts in it.
    std::string error;
    if (document) {
        const std::optional<Json::Value> read = gateway::read_strict_json(*document, error);
        if (!read || !read->isObject()) document.reset();
    }
    std::string text = gateway::json_text(*unit);
    text.pop_back();
    text += ",\"document\":" + (document ? *document : std::string("null")) + "}";
    res.set_content(text, gateway::json_type);
}

}  // namespace fleet

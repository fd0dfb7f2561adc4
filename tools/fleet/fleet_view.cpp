#include "fleet_view.h"

#include "mqtt/messages.h"

namespace fleet {
namespace {

template <typename T>
void keep_newest(std::optional<T>& held, T given)
{
    if (!held || given > *held) held = given;
}

}  // namespace

const char* unit_state_name(UnitState state)
{
    switch (state) {
    case UnitState::offline: return "offline";
    case UnitState::stale: return "stale";
    case UnitState::never_seen: return "never_seen";
    case UnitState::online: return "online";
    }
    return "?";
}

Fleet::Fleet(FleetSettings settings, Log log) : settings_(std::move(settings)), log_(std::move(log))
{
    for (const ExpectedSite& expected : settings_.expected) {
        SiteView& site = sites_[expected.name];
        site.configured = true;
        for (const std::string& name : expected.units) {
            UnitView& unit = site.units[name];
            units_ += !unit.configured;
            unit.configured = true;
        }
    }
}

std::size_t Fleet::unit_count() const
{
    const std::shared_lock<std::shared_mutex> lock(mutex_);
    return units_;
}

UnitView* Fleet::unit(const std::string& site, const std::string& name)
{
    const auto found_site = sites_.find(site);
    if (found_site != sites_.end()) {
        const auto found = found_site->second.units.find(name);
        if (found != found_site->second.units.end()) return &found->second;
    }
    if (units_ >= settings_.max_units) {
        if (!full_said_)
            log_("the fleet holds max_units " + std::to_string(settings_.max_units) + " units: unit " + site + "/" +
                 name + " and any other new one are not kept (raise max_units)");
        full_said_ = true;
        return nullptr;
    }
    ++units_;
    return &sites_[site].units[name];
}

bool Fleet::number(SiteView& site, const std::string& name, const SiteHeaders& headers, Time stored, Kind kind)
{
    // A site that sends anything, duplicates too, is not quiet.
    keep_newest(site.last_message, stored);
    const Numbering::Taken taken = site.numbering.take(headers.seq, headers.dropped, headers.time);
    switch (taken.what) {
    case Numbering::What::duplicate: return false;
    case Numbering::What::gap:
        log_("site " + name + ": messages " + range_text(taken.range) + " missing (" +
             std::to_string(taken.range.count()) + "); the site dropped " +
             (taken.dropped_since == 0 ? std::string("none of its messages since its previous one: lost on the way")
                                       : std::to_string(taken.dropped_since) + " since its previous one"));
        break;
    case Numbering::What::late:
        log_("site " + name + ": message " + range_text(taken.range) + " came after its gap was counted");
        break;
    case Numbering::What::renumbered:
        log_("site " + name + " numbers its messages from 1 again (a new state folder?): its check begins anew");
        break;
    case Numbering::What::first:
    case Numbering::What::next: break;
    }
    ++site.received[static_cast<std::size_t>(kind)];
    return true;
}

Fleet::Applied Fleet::apply(const Address& a, const SiteHeaders& h, std::string_view payload, Time stored)
{
    const std::lock_guard<std::shared_mutex> lock(mutex_);
    UnitView* u = unit(a.site, a.unit);
    if (u == nullptr) {
        // A site known already still has the number taken: no gap is made of it.
        const auto site = sites_.find(a.site);
        if (site != sites_.end()) number(site->second, a.site, h, stored, a.kind);
        return Applied::no_room;
    }
    if (!number(sites_[a.site], a.site, h, stored, a.kind)) return Applied::duplicate;
    u->seen = true;
    switch (a.kind) {
    case Kind::state: keep_newest(u->state_time, h.time); break;
    case Kind::availability:
        if (h.time >= u->availability_time) {
            u->availability = payload == gateway_mqtt::online ? Availability::online : Availability::offline;
            u->availability_time = h.time;
        }
        break;
    case Kind::alarm:
        if (const std::optional<std::size_t> index = alarm_index(a.alarm); index && h.time >= u->alarms_base)
            u->alarms.set(*index, payload == gateway_mqtt::alarm_on);
        break;
    case Kind::result: break;  // the command desk's
    }
    return Applied::applied;
}

Fleet::Applied Fleet::take_number_only(const Address& a, const SiteHeaders& h, Time stored)
{
    const std::lock_guard<std::shared_mutex> lock(mutex_);
    // The site made when new (as many as units at most), not the unit: a message not
    // applied shows nothing of it.
    if (sites_.count(a.site) == 0 && sites_.size() >= settings_.max_units) return Applied::no_room;
    return number(sites_[a.site], a.site, h, stored, a.kind) ? Applied::applied : Applied::duplicate;
}

void Fleet::recover_state(const std::string& site, const std::string& name, const Json::Value& document,
                          Time state_time, Time stored)
{
    const std::lock_guard<std::shared_mutex> lock(mutex_);
    UnitView* u = unit(site, name);
    if (u == nullptr) return;
    u->seen = true;
    keep_newest(u->state_time, state_time);
    u->alarms = standing_alarms(document);
    u->alarms_base = state_time;
    keep_newest(sites_[site].last_message, stored);
}

void Fleet::recover_availability(const Address& a, const SiteHeaders& h, std::string_view payload, Time stored)
{
    const std::lock_guard<std::shared_mutex> lock(mutex_);
    UnitView* u = unit(a.site, a.unit);
    if (u == nullptr) return;
    u->seen = true;
    if (h.time >= u->availability_time) {
        u->availability = payload == gateway_mqtt::online ? Availability::online : Availability::offline;
        u->availability_time = h.time;
    }
    keep_newest(sites_[a.site].last_message, stored);
}

UnitState Fleet::state_of(const UnitView& u, Time now) const
{
    if (!u.seen) return UnitState::never_seen;
    if (u.availability == Availability::offline) return UnitState::offline;
    if (!u.state_time || now - *u.state_time > settings_.stale_after) return UnitState::stale;
    return UnitState::online;
}

bool Fleet::quiet(const SiteView& site, Time now) const
{
    return !site.last_message || now - *site.last_message > settings_.quiet_after;
}

}  // namespace fleet

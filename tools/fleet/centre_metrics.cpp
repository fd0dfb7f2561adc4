#include "centre_metrics.h"

#include <limits>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace fleet {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// A counter kept up with a total counted elsewhere.
struct Followed {
    Counter* counter = nullptr;
    std::uint64_t counted = 0;
    void follow(std::uint64_t total)
    {
        if (total > counted) counter->Increment(static_cast<double>(total - counted));
        counted = total;
    }
};

Family<Gauge>& gauges(prometheus::Registry& r, const std::string& name, const std::string& help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

Family<Counter>& counters(prometheus::Registry& r, const std::string& name, const std::string& help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

double seconds_between(Time earlier, Time later)
{
    return std::chrono::duration<double>(later - earlier).count();
}

}  // namespace

struct CentreMetrics::Families {
    explicit Families(prometheus::Registry& r)
        : units(gauges(r, "hr31vnt_fleet_units", "Units of the site by state: online, offline, stale, never_seen")),
          alarmed_units(gauges(r, "hr31vnt_fleet_alarmed_units", "Units of the site with at least one alarm standing")),
          standing_alarms(gauges(r, "hr31vnt_fleet_standing_alarms", "Alarms standing at the site, its units' together")),
          last_message_age(gauges(r, "hr31vnt_fleet_last_message_age_seconds",
                                  "Since the stream stored the site's latest message; NaN before its first")),
          quiet(gauges(r, "hr31vnt_fleet_site_quiet", "1 while the site has sent nothing for longer than quiet_after_s")),
          messages(counters(r, "hr31vnt_fleet_messages_total",
                            "Messages of the site taken, each number once, by kind (rate: messages a second)")),
          duplicates(counters(r, "hr31vnt_fleet_duplicates_total",
                              "Messages of the site whose number was taken already: not applied again")),
          missing_found(counters(r, "hr31vnt_fleet_missing_found_total",
                                 "Numbers of the site found missing (gaps), each when found")),
          late(counters(r, "hr31vnt_fleet_late_total", "Numbers of the site found missing that came afterwards")),
          missing(gauges(r, "hr31vnt_fleet_missing_messages", "Numbers of the site missing now: found missing, not late")),
          unaccounted(gauges(r, "hr31vnt_fleet_unaccounted_messages",
                             "Numbers missing now beyond what the site says it dropped: lost on the way")),
          dropped(counters(r, "hr31vnt_fleet_site_dropped_total",
                           "Messages the site says it dropped unsent, in all (its Hr31vnt-Dropped)")),
          highest(gauges(r, "hr31vnt_fleet_site_highest_number", "The highest number of the site's messages taken")),
          alarms(gauges(r, "hr31vnt_fleet_alarms", "Units of the whole fleet with the alarm standing, by alarm")),
          sites(gauges(r, "hr31vnt_fleet_sites", "Sites known: expected or heard from")),
          quiet_sites(gauges(r, "hr31vnt_fleet_quiet_sites", "Sites quiet now")),
          connected(gauges(r, "hr31vnt_fleet_jetstream_connected", "1 while connected to a NATS server")),
          ready(gauges(r, "hr31vnt_fleet_consumer_ready",
                       "1 once the streams are there, the latest recovered and the consumer bound")),
          pending(gauges(r, "hr31vnt_fleet_consumer_pending", "Messages of the stream not yet delivered to the centre")),
          removed(counters(r, "hr31vnt_fleet_stream_removed_total",
                           "Messages the stream removed (its limits) before the centre read them")),
          refused(counters(r, "hr31vnt_fleet_refused_messages_total",
                           "Messages not applied, by reason: subject, headers, payload, alarm, no_room")),
          commands(counters(r, "hr31vnt_fleet_commands_total",
                            "Commands sent by the centre, by how they ended: the site's verdict, timeout or unsent"))
    {
        for (const auto* alarm : alarm_members()) alarm_series.push_back(&alarms.Add({{"alarm", alarm->name}}));
        for (const Consumer::Refusal r : Consumer::refusals)
            refusals.push_back({&refused.Add({{"reason", Consumer::refusal_name(r)}})});
        removed_total.counter = &removed.Add({});
        sites_now = &sites.Add({});
        quiet_now = &quiet_sites.Add({});
        connected_now = &connected.Add({});
        ready_now = &ready.Add({});
        pending_now = &pending.Add({});
    }

    Family<Gauge>& units;
    Family<Gauge>& alarmed_units;
    Family<Gauge>& standing_alarms;
    Family<Gauge>& last_message_age;
    Family<Gauge>& quiet;
    Family<Counter>& messages;
    Family<Counter>& duplicates;
    Family<Counter>& missing_found;
    Family<Counter>& late;
    Family<Gauge>& missing;
    Family<Gauge>& unaccounted;
    Family<Counter>& dropped;
    Family<Gauge>& highest;
    Family<Gauge>& alarms;
    Family<Gauge>& sites;
    Family<Gauge>& quiet_sites;
    Family<Gauge>& connected;
    Family<Gauge>& ready;
    Family<Gauge>& pending;
    Family<Counter>& removed;
    Family<Counter>& refused;
    Family<Counter>& commands;

    std::vector<Gauge*> alarm_series;
    std::vector<Followed> refusals;
    Followed removed_total;
    std::map<std::string, Followed> command_outcomes;
    Gauge* sites_now;
    Gauge* quiet_now;
    Gauge* connected_now;
    Gauge* ready_now;
    Gauge* pending_now;
};

struct CentreMetrics::SiteSeries {
    SiteSeries(Families& f, const std::string& site)
    {
        const prometheus::Labels labels{{"site", site}};
        for (const UnitState state : unit_states)
            units.push_back(&f.units.Add({{"site", site}, {"state", unit_state_name(state)}}));
        alarmed_units = &f.alarmed_units.Add(labels);
        standing_alarms = &f.standing_alarms.Add(labels);
        last_message_age = &f.last_message_age.Add(labels);
        quiet = &f.quiet.Add(labels);
        for (const Kind kind : gateway_mqtt::kinds)
            messages.push_back({&f.messages.Add({{"site", site}, {"kind", kind_name(kind)}})});
        duplicates.counter = &f.duplicates.Add(labels);
        missing_found.counter = &f.missing_found.Add(labels);
        late.counter = &f.late.Add(labels);
        missing = &f.missing.Add(labels);
        unaccounted = &f.unaccounted.Add(labels);
        dropped.counter = &f.dropped.Add(labels);
        highest = &f.highest.Add(labels);
    }

    std::vector<Gauge*> units;  // by unit_states
    Gauge* alarmed_units;
    Gauge* standing_alarms;
    Gauge* last_message_age;
    Gauge* quiet;
    std::vector<Followed> messages;  // by kind
    Followed duplicates;
    Followed missing_found;
    Followed late;
    Gauge* missing;
    Gauge* unaccounted;
    Followed dropped;
    Gauge* highest;
};

CentreMetrics::CentreMetrics()
    : registry_(std::make_unique<prometheus::Registry>()), families_(std::make_unique<Families>(*registry_))
{
}

CentreMetrics::~CentreMetrics() = default;

CentreMetrics::SiteSeries& CentreMetrics::site_series(const std::string& site)
{
    std::unique_ptr<SiteSeries>& series = sites_[site];
    if (!series) series = std::make_unique<SiteSeries>(*families_, site);
    return *series;
}

std::string CentreMetrics::text(const Fleet& fleet, const Centre& centre)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Families& f = *families_;
    const Time now = std::chrono::system_clock::now();
    std::vector<std::size_t> alarm_units(alarm_members().size(), 0);
    std::size_t quiet_sites = 0;
    const std::size_t sites = fleet.read([&](const Fleet::Sites& all) {
        for (const auto& [name, site] : all) {
            SiteSeries& s = site_series(name);
            std::array<std::size_t, unit_states.size()> by_state{};
            std::size_t alarmed = 0;
            std::size_t standing = 0;
            for (const auto& [unit_name, unit] : site.units) {
                ++by_state[static_cast<std::size_t>(fleet.state_of(unit, now))];
                alarmed += unit.alarms.any();
                standing += unit.alarms.count();
                for (std::size_t a = 0; a < alarm_units.size(); ++a) alarm_units[a] += unit.alarms.test(a);
            }
            for (std::size_t i = 0; i < unit_states.size(); ++i)
                s.units[i]->Set(static_cast<double>(by_state[static_cast<std::size_t>(unit_states[i])]));
            s.alarmed_units->Set(static_cast<double>(alarmed));
            s.standing_alarms->Set(static_cast<double>(standing));
            s.last_message_age->Set(site.last_message ? seconds_between(*site.last_message, now)
                                                      : std::numeric_limits<double>::quiet_NaN());
            const bool quiet = fleet.quiet(site, now);
            s.quiet->Set(quiet ? 1 : 0);
            quiet_sites += quiet;
            for (std::size_t k = 0; k < s.messages.size(); ++k) s.messages[k].follow(site.received[k]);
            const Numbering& n = site.numbering;
            s.duplicates.follow(n.duplicates());
            s.missing_found.follow(n.missing_found());
            s.late.follow(n.late());
            s.missing->Set(static_cast<double>(n.missing_now()));
            s.unaccounted->Set(static_cast<double>(n.unaccounted()));
            s.dropped.follow(n.dropped());
            s.highest->Set(static_cast<double>(n.highest()));
        }
        return all.size();
    });
    for (std::size_t a = 0; a < alarm_units.size(); ++a) f.alarm_series[a]->Set(static_cast<double>(alarm_units[a]));
    f.sites_now->Set(static_cast<double>(sites));
    f.quiet_now->Set(static_cast<double>(quiet_sites));
    f.connected_now->Set(centre.connected ? 1 : 0);
    f.ready_now->Set(centre.consumer.ready ? 1 : 0);
    f.pending_now->Set(static_cast<double>(centre.consumer.pending));
    f.removed_total.follow(centre.consumer.skipped);
    for (std::size_t r = 0; r < f.refusals.size(); ++r) f.refusals[r].follow(centre.consumer.refused[r]);
    for (const auto& [outcome, count] : centre.commands) {
        Followed& c = f.command_outcomes[outcome];
        if (c.counter == nullptr) c.counter = &f.commands.Add({{"outcome", outcome}});
        c.follow(count);
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return out.str();
}

}  // namespace fleet

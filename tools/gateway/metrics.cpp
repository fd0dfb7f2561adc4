#include "metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "status/document_members.h"

namespace gateway {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::ValueKind;

constexpr double not_known = std::numeric_limits<double>::quiet_NaN();

// Written to cover a fast TCP cycle (milliseconds) up to a slow serial line's timeouts.
const prometheus::Histogram::BucketBoundaries cycle_buckets{0.005, 0.01, 0.025, 0.05, 0.1,
                                                            0.25,  0.5,  1,     2.5,  5};

// A number's metric: its stem between the prefix and the unit it is measured in, as
// Prometheus names end.
std::string metric_name(const Member& m)
{
    return std::string("hr31vnt_") + m.metric + "_" + doc::unit_of(m.quantity).metric_unit;
}

// A counter kept up with a total counted elsewhere (a line's snapshot, the publisher).
void follow(prometheus::Counter& counter, std::uint64_t& counted, std::uint64_t total)
{
    if (total > counted) counter.Increment(static_cast<double>(total - counted));
    counted = total;
}

prometheus::Family<prometheus::Gauge>& gauge_family(prometheus::Registry& registry,
                                                    const std::string& name,
                                                    const std::string& help)
{
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry);
}

prometheus::Family<prometheus::Counter>& counter_family(prometheus::Registry& registry,
                                                        const std::string& name,
                                                        const std::string& help)
{
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry);
}

// A state member's value: 1 for its second text, 0 for its first, NaN for any other (the
// text of a code that has none of its own).
double state_value(const Member& m, const char* text)
{
    if (std::string_view(text) == m.texts[1]) return 1;
    if (std::string_view(text) == m.texts[0]) return 0;
    return not_known;
}

}  // namespace

struct Metrics::Unit {
    std::string name;
    std::string line;
    std::vector<std::pair<const Member*, prometheus::Gauge*>> numbers;
    std::vector<std::pair<const Member*, prometheus::Gauge*>> states;
    std::vector<std::pair<const Member*, prometheus::Gauge*>> alarms;
    prometheus::Gauge* data_age = nullptr;
    prometheus::Gauge* up = nullptr;
    prometheus::Gauge* link_up = nullptr;
    prometheus::Gauge* online = nullptr;
    prometheus::Counter* cycles = nullptr;
    prometheus::Counter* retries = nullptr;
    prometheus::Counter* reconnects = nullptr;
    std::uint64_t retries_counted = 0;     // line thread only
    std::uint64_t reconnects_counted = 0;  // line thread only
    prometheus::Counter* completed = nullptr;
    prometheus::Histogram* duration = nullptr;
    std::map<std::string, std::uint64_t> failures_counted;  // line thread only
    std::vector<prometheus::Counter*> failures;             // line thread only
    std::vector<prometheus::Counter*> writes;
    std::optional<HR31VNT_Data_t> shown;  // the record its values show (document_text_mutex_)
};

struct Metrics::Families {
    // One family per numeric member: its name carries the unit of measure.
    std::vector<std::pair<const Member*, prometheus::Family<prometheus::Gauge>*>> numeric;
    prometheus::Family<prometheus::Gauge>* states = nullptr;
    prometheus::Family<prometheus::Gauge>* alarms = nullptr;
    prometheus::Family<prometheus::Gauge>* ages = nullptr;
    prometheus::Family<prometheus::Gauge>* up = nullptr;
    prometheus::Family<prometheus::Gauge>* links = nullptr;
    prometheus::Family<prometheus::Gauge>* online = nullptr;
    prometheus::Family<prometheus::Counter>* retries = nullptr;
    prometheus::Family<prometheus::Counter>* reconnects = nullptr;
    prometheus::Family<prometheus::Counter>* cycles = nullptr;
    prometheus::Family<prometheus::Counter>* completed = nullptr;
    prometheus::Family<prometheus::Histogram>* durations = nullptr;
};

Metrics::Metrics(const std::vector<UnitLabels>& units)
    : registry_(std::make_shared<prometheus::Registry>()),
      document_registry_(std::make_shared<prometheus::Registry>()),
      families_(std::make_unique<Families>())
{
    prometheus::Registry& r = *registry_;
    prometheus::Registry& d = *document_registry_;
    Families& f = *families_;
    for (const Member* m : doc::members)
        if (doc::is_number(m->kind))
            f.numeric.emplace_back(
                m, &gauge_family(d, metric_name(*m), std::string("The document's ") + m->key));
    f.states = &gauge_family(
        d, "hr31vnt_state",
        "A state member of the document: 1 for its second text, 0 for its first, NaN otherwise");
    f.alarms = &gauge_family(d, "hr31vnt_alarm", "1 while the alarm stands, else 0");
    f.ages = &gauge_family(r, "hr31vnt_data_age_seconds", "Age of the unit's latest record");
    f.up = &gauge_family(r, "hr31vnt_unit_up",
                         "1 while the unit's values are live and exported, 0 while they are stale "
                         "(offline, or the latest record older than stale_after_s) or not read yet");
    f.links = &gauge_family(r, "hr31vnt_link_up",
                            "1 when the unit's latest cycle completed, 0 when it failed");
    f.online = &gauge_family(r, "hr31vnt_unit_online",
                             "1 while the unit is online, 0 while it is offline (failed "
                             "cycles in a row, asked again only after a wait)");
    f.retries = &counter_family(r, "hr31vnt_read_retries_total",
                                "Reads sent again after their reply was missing or failed a check");
    f.reconnects = &counter_family(
        r, "hr31vnt_reconnects_total",
        "Attempts to open or connect the line again after a failure, in the unit's turns");
    f.cycles = &counter_family(r, "hr31vnt_cycles_total", "Polling cycles attempted");
    f.completed =
        &counter_family(r, "hr31vnt_completed_cycles_total", "Polling cycles that published a record");
    failures_ = &counter_family(r, "hr31vnt_failed_cycles_total", "Polling cycles that failed, by reason");
    writes_ = &counter_family(r, "hr31vnt_writes_total",
                              "Writes the gateway took, over HTTP and MQTT, by verdict and door; a "
                              "request refused at its door is not counted");
    f.durations = &prometheus::BuildHistogram()
                       .Name("hr31vnt_cycle_duration_seconds")
                       .Help("How long one unit's polling cycle took")
                       .Register(r);

    for (const UnitLabels& labels : units) units_.push_back(make_unit(labels));
}

std::unique_ptr<Metrics::Unit> Metrics::make_unit(const UnitLabels& labels)
{
    Families& f = *families_;
    auto u = std::make_unique<Unit>();
    u->name = labels.unit;
    u->line = labels.line;
    const prometheus::Labels unit_label{{"unit", labels.unit}};
    for (const auto& [m, family] : f.numeric)
        u->numbers.emplace_back(m, &family->Add({{"unit", labels.unit}, {"key", m->key}}));
    for (const Member* m : doc::members) {
        if (m->kind == ValueKind::code_word || m->kind == ValueKind::state_bit)
            u->states.emplace_back(m, &f.states->Add({{"unit", labels.unit}, {"key", m->key}}));
        if (m->kind == ValueKind::alarm_flag)
            u->alarms.emplace_back(m, &f.alarms->Add({{"unit", labels.unit}, {"alarm", m->key}}));
    }
    for (auto& entry : u->numbers) entry.second->Set(not_known);
    for (auto& entry : u->states) entry.second->Set(not_known);
    for (auto& entry : u->alarms) entry.second->Set(not_known);
    u->data_age = &f.ages->Add(unit_label);
    u->data_age->Set(not_known);
    u->up = &f.up->Add({{"unit", labels.unit}, {"line", labels.line}});
    u->up->Set(0);
    u->link_up = &f.links->Add({{"unit", labels.unit}, {"line", labels.line}});
    u->link_up->Set(not_known);
    u->online = &f.online->Add({{"unit", labels.unit}, {"line", labels.line}});
    u->online->Set(not_known);
    u->retries = &f.retries->Add(unit_label);
    u->reconnects = &f.reconnects->Add(unit_label);
    u->cycles = &f.cycles->Add(unit_label);
    u->completed = &f.completed->Add(unit_label);
    u->duration = &f.durations->Add(unit_label, cycle_buckets);
    for (const DoorWord& door : door_words)
        for (const runtime::VerdictWord& verdict : runtime::verdict_words)
            u->writes.push_back(
                &writes_->Add({{"unit", labels.unit}, {"verdict", verdict.word}, {"door", door.word}}));
    return u;
}

Metrics::~Metrics() = default;

void Metrics::add_unit(std::size_t unit, const UnitLabels& labels)
{
    std::unique_ptr<Unit> made = make_unit(labels);
    const std::unique_lock<std::shared_mutex> lock(units_mutex_);
    if (units_.size() <= unit) units_.resize(unit + 1);
    units_[unit] = std::move(made);
}

void Metrics::remove_series(Unit& u)
{
    Families& f = *families_;
    for (std::size_t i = 0; i < u.numbers.size(); ++i) f.numeric[i].second->Remove(u.numbers[i].second);
    for (auto& entry : u.states) f.states->Remove(entry.second);
    for (auto& entry : u.alarms) f.alarms->Remove(entry.second);
    f.ages->Remove(u.data_age);
    f.up->Remove(u.up);
    f.links->Remove(u.link_up);
    f.online->Remove(u.online);
    f.retries->Remove(u.retries);
    f.reconnects->Remove(u.reconnects);
    f.cycles->Remove(u.cycles);
    f.completed->Remove(u.completed);
    f.durations->Remove(u.duration);
    for (prometheus::Counter* c : u.failures) failures_->Remove(c);
    for (prometheus::Counter* c : u.writes) writes_->Remove(c);
}

void Metrics::remove_unit(std::size_t unit)
{
    std::unique_ptr<Unit> gone;
    {
        const std::unique_lock<std::shared_mutex> lock(units_mutex_);
        if (unit >= units_.size() || !units_[unit]) return;
        gone = std::move(units_[unit]);
        remove_series(*gone);
    }
    // The documents' text is made anew without the unit's values.
    document_changes_.fetch_add(1, std::memory_order_release);
}

void Metrics::move_unit(std::size_t unit, const std::string& line)
{
    const std::unique_lock<std::shared_mutex> lock(units_mutex_);
    if (unit >= units_.size() || !units_[unit]) return;
    Unit& u = *units_[unit];
    u.retries_counted = 0;
    u.reconnects_counted = 0;
    u.failures_counted.clear();
    if (u.line == line) return;
    // The series labelled with the line go over to the new one, their values with them.
    const double up = u.up->Value();
    const double link = u.link_up->Value();
    const double online = u.online->Value();
    families_->up->Remove(u.up);
    families_->links->Remove(u.link_up);
    families_->online->Remove(u.online);
    u.line = line;
    u.up = &families_->up->Add({{"unit", u.name}, {"line", line}});
    u.up->Set(up);
    u.link_up = &families_->links->Add({{"unit", u.name}, {"line", line}});
    u.link_up->Set(link);
    u.online = &families_->online->Add({{"unit", u.name}, {"line", line}});
    u.online->Set(online);
}

void Metrics::on_cycle(std::size_t unit, const runtime::UnitSnapshot& snapshot)
{
    const std::shared_lock<std::shared_mutex> lock(units_mutex_);
    if (unit >= units_.size() || !units_[unit]) return;
    Unit& u = *units_[unit];
    u.cycles->Increment();
    if (snapshot.last_completed) u.completed->Increment();
    u.link_up->Set(snapshot.last_completed ? 1 : 0);
    const runtime::UnitSnapshot::State state = snapshot.state();
    u.online->Set(state == runtime::UnitSnapshot::State::unknown
                      ? not_known
                      : state == runtime::UnitSnapshot::State::online ? 1 : 0);
    // The snapshot counts since the line started; the counters follow it.
    follow(*u.retries, u.retries_counted, snapshot.retries);
    follow(*u.reconnects, u.reconnects_counted, snapshot.reconnects);
    u.duration->Observe(std::chrono::duration<double>(snapshot.last_elapsed).count());
    // The snapshot counts failures by reason since the line started; the counters follow it.
    for (const auto& [reason, count] : snapshot.failures) {
        std::uint64_t& counted = u.failures_counted[reason];
        if (count > counted) {
            prometheus::Counter& counter = failures_->Add({{"unit", u.name}, {"reason", reason}});
            if (std::find(u.failures.begin(), u.failures.end(), &counter) == u.failures.end())
                u.failures.push_back(&counter);
            counter.Increment(static_cast<double>(count - counted));
            counted = count;
        }
    }
}

bool Metrics::show_record(Unit& u, const HR31VNT_Data_t& record)
{
    if (u.shown && std::memcmp(&*u.shown, &record, sizeof record) == 0) return false;
    u.shown = record;
    // A new record may hold the same values (its time moved on): the text made of them
    // is kept unless one changed.
    bool changed = false;
    const auto show = [&changed](prometheus::Gauge& gauge, double value) {
        const double before = gauge.Value();
        changed = changed || !(before == value || (std::isnan(before) && std::isnan(value)));
        gauge.Set(value);
    };
    for (auto& [m, gauge] : u.numbers) {
        double value = doc::value_in(record, *m).number;
        // The document holds tenths as single-precision numbers: 24.3, not 24.2999992.
        if (m->kind == ValueKind::scaled_number) value = std::round(value * 10) / 10;
        show(*gauge, value);
    }
    for (auto& [m, gauge] : u.states) show(*gauge, state_value(*m, doc::value_in(record, *m).text));
    for (auto& [m, gauge] : u.alarms) show(*gauge, doc::bit_is_set(*m, doc::member_word(record, *m)) ? 1 : 0);
    return changed;
}

void Metrics::on_write(std::size_t unit, Door door, runtime::Verdict verdict)
{
    const std::shared_lock<std::shared_mutex> lock(units_mutex_);
    if (unit >= units_.size() || !units_[unit]) return;
    writes_
        ->Add({{"unit", units_[unit]->name}, {"verdict", runtime::verdict_word(verdict)}, {"door", door_word(door)}})
        .Increment();
}

// The outbox and what the broker acknowledged, by kind of message.
struct Metrics::Broker {
    prometheus::Gauge* connected = nullptr;
    prometheus::Gauge* waiting = nullptr;
    prometheus::Gauge* bytes = nullptr;
    std::array<prometheus::Counter*, gateway_mqtt::kinds.size()> delivered{};
    std::array<std::uint64_t, gateway_mqtt::kinds.size()> delivered_counted{};
    prometheus::Counter* dropped_full = nullptr;
    prometheus::Counter* dropped_superseded = nullptr;
    prometheus::Counter* dropped_expired = nullptr;
    prometheus::Counter* dropped_damaged = nullptr;
    std::uint64_t full_counted = 0;
    std::uint64_t superseded_counted = 0;
    std::uint64_t expired_counted = 0;
    std::uint64_t damaged_counted = 0;
    std::array<prometheus::Counter*, gateway_mqtt::kinds.size()> dropped_write_failed{};
    std::array<std::uint64_t, gateway_mqtt::kinds.size()> write_failed_counted{};
};

void Metrics::on_broker(const gateway_mqtt::Publisher::Stats& stats)
{
    const std::lock_guard<std::mutex> lock(broker_mutex_);
    if (!broker_) {
        prometheus::Registry& r = *registry_;
        auto b = std::make_unique<Broker>();
        b->connected = &gauge_family(r, "hr31vnt_mqtt_connected", "1 while a broker has the gateway's session")
                            .Add({});
        b->waiting = &gauge_family(r, "hr31vnt_mqtt_outbox_messages",
                                   "Messages in the outbox that the broker has not acknowledged yet")
                          .Add({});
        b->bytes = &gauge_family(r, "hr31vnt_mqtt_outbox_bytes", "Size of the outbox's file").Add({});
        auto& delivered = counter_family(r, "hr31vnt_mqtt_delivered_total",
                                         "Messages of the outbox the broker acknowledged, each once, by kind");
        for (const gateway_mqtt::Kind kind : gateway_mqtt::kinds)
            b->delivered[static_cast<std::size_t>(kind)] = &delivered.Add({{"kind", gateway_mqtt::kind_name(kind)}});
        auto& dropped = counter_family(r, "hr31vnt_mqtt_outbox_dropped_total",
                                       "Messages dropped from the outbox unsent: the oldest states when it was "
                                       "full, a state a newer one replaced (outbox \"latest\", or thousands of "
                                       "states behind the lines), a message older than "
                                       "message_expiry_seconds, one the outbox could not write "
                                       "(write_failed, by kind), or a record of an earlier run found "
                                       "damaged or torn at the start (damaged)");
        b->dropped_full = &dropped.Add({{"reason", "full"}});
        b->dropped_superseded = &dropped.Add({{"reason", "superseded"}});
        b->dropped_expired = &dropped.Add({{"reason", "expired"}});
        b->dropped_damaged = &dropped.Add({{"reason", "damaged"}});
        for (const gateway_mqtt::Kind kind : gateway_mqtt::kinds)
            b->dropped_write_failed[static_cast<std::size_t>(kind)] =
                &dropped.Add({{"reason", "write_failed"}, {"kind", gateway_mqtt::kind_name(kind)}});
        broker_ = std::move(b);
    }
    Broker& b = *broker_;
    b.connected->Set(stats.connected ? 1 : 0);
    b.waiting->Set(static_cast<double>(stats.outbox.waiting));
    b.bytes->Set(static_cast<double>(stats.outbox.bytes));
    for (std::size_t k = 0; k < b.delivered.size(); ++k) follow(*b.delivered[k], b.delivered_counted[k], stats.delivered[k]);
    follow(*b.dropped_full, b.full_counted, stats.outbox.dropped_full);
    follow(*b.dropped_superseded, b.superseded_counted, stats.superseded);
    follow(*b.dropped_expired, b.expired_counted, stats.outbox.dropped_expired);
    follow(*b.dropped_damaged, b.damaged_counted, stats.outbox.dropped_damaged);
    for (std::size_t k = 0; k < b.dropped_write_failed.size(); ++k)
        follow(*b.dropped_write_failed[k], b.write_failed_counted[k], stats.outbox.dropped_write_failed[k]);
}

std::string Metrics::text(const std::vector<UnitNow>& units)
{
    std::string values;
    {
        const std::lock_guard<std::mutex> scrape(document_text_mutex_);
        std::set<std::string> not_live;
        {
            const std::shared_lock<std::shared_mutex> lock(units_mutex_);
            for (std::size_t i = 0; i < units_.size(); ++i) {
                if (!units_[i]) continue;
                const bool live = i < units.size() && units[i].live;
                if (i < units.size()) units_[i]->data_age->Set(units[i].data_age.value_or(not_known));
                units_[i]->up->Set(live ? 1 : 0);
                if (!live)
                    not_live.insert(units_[i]->name);
                else if (units[i].record && show_record(*units_[i], *units[i].record))
                    document_changes_.fetch_add(1, std::memory_order_release);
            }
        }
        values = document_text(not_live);
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return values + out.str();
}

// With document_text_mutex_ held.
std::string Metrics::document_text(const std::set<std::string>& not_live)
{
    const std::uint64_t changes = document_changes_.load(std::memory_order_acquire);
    if (changes != document_text_changes_ || not_live != document_text_not_live_) {
        std::vector<prometheus::MetricFamily> families = document_registry_->Collect();
        for (prometheus::MetricFamily& family : families) {
            auto& samples = family.metric;
            samples.erase(std::remove_if(samples.begin(), samples.end(),
                                         [&not_live](const prometheus::ClientMetric& sample) {
                                             for (const auto& label : sample.label)
                                                 if (label.name == "unit") return not_live.count(label.value) > 0;
                                             return false;
                                         }),
                          samples.end());
        }
        // As the registry leaves out a family without samples.
        families.erase(std::remove_if(families.begin(), families.end(),
                                      [](const prometheus::MetricFamily& f) { return f.metric.empty(); }),
                       families.end());
        std::ostringstream out;
        prometheus::TextSerializer().Serialize(out, families);
        document_text_ = out.str();
        document_text_changes_ = changes;
        document_text_not_live_ = not_live;
    }
    return document_text_;
}

}  // namespace gateway

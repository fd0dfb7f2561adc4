#include "metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "document_view.h"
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

}  // namespace

struct Metrics::Unit {
    std::string name;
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
};

Metrics::Metrics(const std::vector<UnitLabels>& units)
    : registry_(std::make_shared<prometheus::Registry>()),
      document_registry_(std::make_shared<prometheus::Registry>())
{
    prometheus::Registry& r = *registry_;
    prometheus::Registry& d = *document_registry_;
    // One family per numeric member: its name carries the unit of measure.
    std::vector<std::pair<const Member*, prometheus::Family<prometheus::Gauge>*>> numeric;
    for (const Member* m : doc::members)
        if (doc::is_number(m->kind))
            numeric.emplace_back(
                m, &gauge_family(d, metric_name(*m), std::string("The document's ") + m->key));
    auto& states = gauge_family(
        d, "hr31vnt_state",
        "A state member of the document: 1 for its second text, 0 for its first, NaN otherwise");
    auto& alarms = gauge_family(d, "hr31vnt_alarm", "1 while the alarm stands, else 0");
    auto& ages = gauge_family(r, "hr31vnt_data_age_seconds", "Age of the unit's latest record");
    auto& up = gauge_family(r, "hr31vnt_unit_up",
                            "1 while the unit's values are live and exported, 0 while they are stale "
                            "(offline, or the latest record older than stale_after_s) or not read yet");
    auto& links = gauge_family(r, "hr31vnt_link_up",
                               "1 when the unit's latest cycle completed, 0 when it failed");
    auto& online = gauge_family(r, "hr31vnt_unit_online",
                                "1 while the unit is online, 0 while it is offline (failed "
                                "cycles in a row, asked again only after a wait)");
    auto& retries = counter_family(r, "hr31vnt_read_retries_total",
                                   "Reads sent again after their reply was missing or failed a check");
    auto& reconnects = counter_family(
        r, "hr31vnt_reconnects_total",
        "Attempts to open or connect the line again after a failure, in the unit's turns");
    auto& cycles = counter_family(r, "hr31vnt_cycles_total", "Polling cycles attempted");
    auto& completed =
        counter_family(r, "hr31vnt_completed_cycles_total", "Polling cycles that published a record");
    failures_ = &counter_family(r, "hr31vnt_failed_cycles_total", "Polling cycles that failed, by reason");
    writes_ = &counter_family(r, "hr31vnt_writes_total", "Writes asked for over HTTP, by verdict");
    auto& durations = prometheus::BuildHistogram()
                          .Name("hr31vnt_cycle_duration_seconds")
                          .Help("How long one unit's polling cycle took")
                          .Register(r);

    for (const UnitLabels& labels : units) {
        auto u = std::make_unique<Unit>();
        u->name = labels.unit;
        const prometheus::Labels unit_label{{"unit", labels.unit}};
        for (const auto& [m, family] : numeric)
            u->numbers.emplace_back(m, &family->Add({{"unit", labels.unit}, {"key", m->key}}));
        for (const Member* m : doc::members) {
            if (m->kind == ValueKind::code_word || m->kind == ValueKind::state_bit)
                u->states.emplace_back(m, &states.Add({{"unit", labels.unit}, {"key", m->key}}));
            if (m->kind == ValueKind::alarm_flag)
                u->alarms.emplace_back(m, &alarms.Add({{"unit", labels.unit}, {"alarm", m->key}}));
        }
        for (auto& entry : u->numbers) entry.second->Set(not_known);
        for (auto& entry : u->states) entry.second->Set(not_known);
        for (auto& entry : u->alarms) entry.second->Set(not_known);
        u->data_age = &ages.Add(unit_label);
        u->data_age->Set(not_known);
        u->up = &up.Add({{"unit", labels.unit}, {"line", labels.line}});
        u->up->Set(0);
        u->link_up = &links.Add({{"unit", labels.unit}, {"line", labels.line}});
        u->link_up->Set(not_known);
        u->online = &online.Add({{"unit", labels.unit}, {"line", labels.line}});
        u->online->Set(not_known);
        u->retries = &retries.Add(unit_label);
        u->reconnects = &reconnects.Add(unit_label);
        u->cycles = &cycles.Add(unit_label);
        u->completed = &completed.Add(unit_label);
        u->duration = &durations.Add(unit_label, cycle_buckets);
        for (const runtime::VerdictWord& verdict : runtime::verdict_words)
            writes_->Add({{"unit", labels.unit}, {"verdict", verdict.word}});
        units_.push_back(std::move(u));
    }
}

Metrics::~Metrics() = default;

void Metrics::on_cycle(std::size_t unit, const runtime::UnitSnapshot& snapshot)
{
    Unit& u = *units_.at(unit);
    u.cycles->Increment();
    if (snapshot.last_completed) u.completed->Increment();
    u.link_up->Set(snapshot.last_completed ? 1 : 0);
    const runtime::UnitSnapshot::State state = snapshot.state();
    u.online->Set(state == runtime::UnitSnapshot::State::unknown
                      ? not_known
                      : state == runtime::UnitSnapshot::State::online ? 1 : 0);
    // The snapshot counts since the start; the counters follow it.
    const auto follow = [](prometheus::Counter& counter, std::uint64_t& counted, std::uint64_t total) {
        if (total > counted) counter.Increment(static_cast<double>(total - counted));
        counted = total;
    };
    follow(*u.retries, u.retries_counted, snapshot.retries);
    follow(*u.reconnects, u.reconnects_counted, snapshot.reconnects);
    u.duration->Observe(std::chrono::duration<double>(snapshot.last_elapsed).count());
    // The snapshot counts failures by reason since the start; the counters follow it.
    for (const auto& [reason, count] : snapshot.failures) {
        std::uint64_t& counted = u.failures_counted[reason];
        if (count > counted) {
            failures_->Add({{"unit", u.name}, {"reason", reason}})
                .Increment(static_cast<double>(count - counted));
            counted = count;
        }
    }
}

void Metrics::on_document(std::size_t unit, const Json::Value& document)
{
    Unit& u = *units_.at(unit);
    for (auto& [m, gauge] : u.numbers) {
        // The document holds tenths as single-precision numbers: 24.3, not 24.2999992.
        double value = number_in(document, *m).value_or(not_known);
        if (m->kind == ValueKind::scaled_number) value = std::round(value * 10) / 10;
        gauge->Set(value);
    }
    for (auto& [m, gauge] : u.states) {
        const Json::Value* v = document.find(m->key, m->key + std::char_traits<char>::length(m->key));
        double state = not_known;
        if (v != nullptr && v->isString()) {
            if (v->asString() == m->texts[0]) state = 0;
            if (v->asString() == m->texts[1]) state = 1;
        }
        gauge->Set(state);
    }
    for (auto& [m, gauge] : u.alarms) gauge->Set(alarm_stands(document, *m) ? 1 : 0);
    // After the gauges: a scrape that saw the count before this made its text before them
    // or while they changed, and the next one makes it anew.
    document_changes_.fetch_add(1, std::memory_order_release);
}

void Metrics::on_write(std::size_t unit, runtime::Verdict verdict)
{
    writes_->Add({{"unit", units_.at(unit)->name}, {"verdict", runtime::verdict_word(verdict)}})
        .Increment();
}

std::string Metrics::text(const std::vector<UnitNow>& units)
{
    std::vector<bool> live(units_.size(), false);
    for (std::size_t i = 0; i < units_.size() && i < units.size(); ++i) {
        units_[i]->data_age->Set(units[i].data_age.value_or(not_known));
        units_[i]->up->Set(units[i].live ? 1 : 0);
        live[i] = units[i].live;
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, registry_->Collect());
    return document_text(live) + out.str();
}

std::string Metrics::document_text(const std::vector<bool>& live)
{
    const std::lock_guard<std::mutex> lock(document_text_mutex_);
    const std::uint64_t changes = document_changes_.load(std::memory_order_acquire);
    if (changes != document_text_changes_ || live != document_text_live_) {
        std::set<std::string> not_live;
        for (std::size_t i = 0; i < units_.size(); ++i)
            if (!live[i]) not_live.insert(units_[i]->name);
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
        document_text_live_ = live;
    }
    return document_text_;
}

}  // namespace gateway

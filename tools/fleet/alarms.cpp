#include "alarms.h"

namespace fleet {

namespace doc = hr31vnt::document;

constexpr std::size_t alarm_flags = [] {
    std::size_t n = 0;
    for (const doc::Member* m : doc::members) n += m->kind == doc::ValueKind::alarm_flag;
    return n;
}();
static_assert(alarm_flags <= most_alarms, "an AlarmSet holds every alarm flag");

const std::vector<const doc::Member*>& alarm_members()
{
    static const std::vector<const doc::Member*> alarms = [] {
        std::vector<const doc::Member*> found;
        for (const doc::Member* m : doc::members)
            if (m->kind == doc::ValueKind::alarm_flag) found.push_back(m);
        return found;
    }();
    return alarms;
}

std::optional<std::size_t> alarm_index(std::string_view name)
{
    const auto& alarms = alarm_members();
    for (std::size_t i = 0; i < alarms.size(); ++i)
        if (name == alarms[i]->name) return i;
    return std::nullopt;
}

AlarmSet standing_alarms(const Json::Value& document)
{
    AlarmSet standing;
    const Json::Value* flags = document.isObject() ? document.find(doc::alert_array_key, doc::alert_array_key +
                                                                   sizeof doc::alert_array_key - 1)
                                                   : nullptr;
    if (flags == nullptr || !flags->isObject()) return standing;
    const auto& alarms = alarm_members();
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        const Json::Value* flag = flags->find(alarms[i]->key, alarms[i]->key + std::char_traits<char>::length(alarms[i]->key));
        if (flag != nullptr && flag->isBool() && flag->asBool()) standing.set(i);
    }
    return standing;
}

}  // namespace fleet

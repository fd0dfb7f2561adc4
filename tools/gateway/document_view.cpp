/*
 * Parses a unit's JSON document and answers questions about it from the member tables: single
 * numbers, the alarms raised, the plain values a list shows. view_document() comes first and lets
 * only JSON objects through, which the key lookups in the other functions rely on. The functions
 * keep no state of their own, and the member references are fixed at compile time.
 */
#include "document_view.h"

#include <memory>

#include <json/reader.h>

namespace gateway {
namespace {

namespace doc = hr31vnt::document;
using doc::Member;
using doc::ValueKind;

// Found while compiling: a name that no member has fails the build.
constexpr const Member& return_air = doc::named("ret_temp");
constexpr const Member& supply_air = doc::named("sup_temp");
constexpr const Member& return_humidity = doc::named("ret_humi");
constexpr std::array<const Member*, 6> summary_members{
    &doc::named("power_switch"), &doc::named("ret_temp_set"), &return_air,
    &return_humidity,            &supply_air,                 &doc::named("sup_humi"),
};

}  // namespace

const Member& return_air_member() { return return_air; }
const Member& supply_air_member() { return supply_air; }
const Member& humidity_member() { return return_humidity; }
const std::array<const Member*, 6>& main_members() { return summary_members; }

// Only a JSON number counts: 21.5 gives a value, the text "21.5" gives nothing.
std::optional<double> number_in(const Json::Value& document, const Member& m)
{
    const Json::Value* v = document.find(m.key, m.key + std::char_traits<char>::length(m.key));
    if (v == nullptr || !v->isNumeric()) return std::nullopt;
    return v->asDouble();
}

bool alarm_stands(const Json::Value& document, const Member& m)
{
    // The kind goes first because texts[1] is read as the raised text, which holds for alarm flags
    // alone.
    if (m.kind != ValueKind::alarm_flag) return false;
    const Json::Value* v = document.find(m.key, m.key + std::char_traits<char>::length(m.key));
    return v != nullptr && v->isString() && v->asString() == m.texts[1];
}

std::optional<DocumentView> view_document(std::string text)
{
    DocumentView view;
    const Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string why;
    if (!reader->parse(text.data(), text.data() + text.size(), &view.document, &why) ||
        !view.document.isObject())
        return std::nullopt;
    // Moved only after the parse, which reads from it. Gateway::keep_document() compares this text
    // with the next one, so it must stay unaltered.
    view.text = std::move(text);
    return view;
}

Json::Value listed_values(const Json::Value& document)
{
    Json::Value values(Json::objectValue);
    // Arrays, objects, booleans and nulls drop out: {"a":1,"b":"x","c":[2]} gives {"a":1,"b":"x"}.
    for (auto it = document.begin(); it != document.end(); ++it)
        if (it.name() != doc::alert_array_key && (it->isNumeric() || it->isString()))
            values[it.name()] = *it;
    return values;
}

Json::Value standing_alarms(const Json::Value& document)
{
    Json::Value alarms(Json::arrayValue);
    // Walking the tables, not the document, gives the order and passes over keys the tables lack.
    for (const Member* m : doc::members)
        if (alarm_stands(document, *m)) alarms.append(m->key);
    return alarms;
}

}  // namespace gateway

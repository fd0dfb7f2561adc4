#include "document_view.h"

#include <sstream>
#include <stdexcept>

#include <json/reader.h>

namespace gateway {
namespace {

using hr31vnt::document::Member;
using hr31vnt::document::ValueKind;

// Trend registers: return air temperature, supply air temperature, return air humidity.
constexpr int return_air_register = 3;
constexpr int supply_air_register = 7;
constexpr int humidity_register = 4;

const Member& required_member(int reg)
{
    const Member* m = member_at(reg);
    if (m == nullptr) throw std::logic_error("no document member for register " + std::to_string(reg));
    return *m;
}

}  // namespace

const Member* member_at(int reg, int bit)
{
    const Member* found = nullptr;
    for_each_member([&](const Member& m) {
        if (found == nullptr && m.register_number == reg && m.bit == bit) found = &m;
    });
    return found;
}

const Member& return_air_member()
{
    static const Member& m = required_member(return_air_register);
    return m;
}
const Member& supply_air_member()
{
    static const Member& m = required_member(supply_air_register);
    return m;
}
const Member& humidity_member()
{
    static const Member& m = required_member(humidity_register);
    return m;
}

std::optional<double> number_in(const Json::Value& document, const Member& m)
{
    const Json::Value* v = document.find(m.key, m.key + std::char_traits<char>::length(m.key));
    if (v == nullptr || !v->isNumeric()) return std::nullopt;
    return v->asDouble();
}

bool alarm_stands(const Json::Value& document, const Member& m)
{
    if (m.kind != ValueKind::alarm_flag) return false;
    const Json::Value* v = document.find(m.key, m.key + std::char_traits<char>::length(m.key));
    return v != nullptr && v->isString() && v->asString() == m.texts[1];
}

std::optional<DocumentView> view_document(std::string text)
{
    DocumentView view;
    Json::CharReaderBuilder builder;
    std::string why;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &view.document, &why) || !view.document.isObject())
        return std::nullopt;
    view.text = std::move(text);
    view.values = Json::objectValue;
    for (const std::string& name : view.document.getMemberNames()) {
        const Json::Value& v = view.document[name];
        if (name != hr31vnt::document::alert_array_key && (v.isNumeric() || v.isString()))
            view.values[name] = v;
    }
    view.alarms = Json::arrayValue;
    for_each_member([&](const Member& m) {
        if (alarm_stands(view.document, m)) view.alarms.append(m.key);
    });
    return view;
}

}  // namespace gateway

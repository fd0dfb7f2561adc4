#include "fleet/contract.h"

#include <stdexcept>

#include "parsers.h"

namespace fleet {
namespace {

// `text` cut at each '.', empty tokens kept.
std::vector<std::string_view> tokens_of(std::string_view text)
{
    std::vector<std::string_view> tokens;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        tokens.push_back(text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin));
        if (dot == std::string_view::npos) return tokens;
        begin = dot + 1;
    }
}

bool is_name(std::string_view token) { return tools::usable_name(std::string(token)); }

std::optional<Kind> kind_named(std::string_view name)
{
    for (const Kind kind : gateway_mqtt::kinds)
        if (name == kind_name(kind)) return kind;
    return std::nullopt;
}

}  // namespace

Names::Names(std::string prefix) : prefix_(std::move(prefix))
{
    if (!tools::usable_name(prefix_)) throw std::invalid_argument("the prefix " + tools::name_rule());
}

std::string Names::subject(const Address& a) const
{
    std::string subject = prefix_ + "." + a.site + "." + a.unit + "." + kind_name(a.kind);
    if (a.kind == Kind::alarm) subject += "." + a.alarm;
    return subject;
}

std::string Names::command_subject(const std::string& site, const std::string& unit) const
{
    return prefix_ + "." + site + "." + unit + "." + command_token;
}

std::optional<Address> Names::read(std::string_view subject) const
{
    const std::vector<std::string_view> t = tokens_of(subject);
    if (t.size() < 4 || t.size() > 5 || t[0] != prefix_ || !is_name(t[1]) || !is_name(t[2])) return std::nullopt;
    const std::optional<Kind> kind = kind_named(t[3]);
    if (!kind || (*kind == Kind::alarm) != (t.size() == 5)) return std::nullopt;
    if (*kind == Kind::alarm && !is_name(t[4])) return std::nullopt;
    return Address{std::string(t[1]), std::string(t[2]), *kind, t.size() == 5 ? std::string(t[4]) : std::string()};
}

std::optional<std::pair<std::string, std::string>> Names::read_command(std::string_view subject) const
{
    const std::vector<std::string_view> t = tokens_of(subject);
    if (t.size() != 4 || t[0] != prefix_ || !is_name(t[1]) || !is_name(t[2]) || t[3] != command_token)
        return std::nullopt;
    return std::pair{std::string(t[1]), std::string(t[2])};
}

std::vector<std::string> Names::event_subjects() const
{
    std::vector<std::string> subjects;
    for (const Kind kind : gateway_mqtt::kinds)
        subjects.push_back(prefix_ + ".*.*." + kind_name(kind) + (kind == Kind::alarm ? ".*" : ""));
    return subjects;
}

std::string latest_key(const std::string& site, const std::string& unit) { return site + "." + unit; }

std::optional<std::pair<std::string, std::string>> read_latest_key(std::string_view key)
{
    const std::vector<std::string_view> t = tokens_of(key);
    if (t.size() != 2 || !is_name(t[0]) || !is_name(t[1])) return std::nullopt;
    return std::pair{std::string(t[0]), std::string(t[1])};
}

std::string message_id(const Address& a, std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    std::string id = a.site + "." + a.unit + "." + kind_name(a.kind);
    if (a.kind == Kind::alarm) id += "." + a.alarm;
    return id + "." + std::to_string(ms);
}

}  // namespace fleet

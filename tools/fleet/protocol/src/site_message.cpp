#include "fleet/site_message.h"

#include <json/reader.h>

#include "mqtt/messages.h"
#include "time_text.h"

namespace fleet {
namespace {

// The longest result payload read: a result is a few hundred bytes.
constexpr std::size_t longest_result = 4096;

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

}  // namespace

std::optional<std::uint64_t> read_count(std::string_view text)
{
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

std::optional<std::chrono::system_clock::time_point> read_time(std::string_view text)
{
    const std::optional<std::int64_t> ms = tools::read_utc_time(std::string(text));
    if (!ms) return std::nullopt;
    const std::chrono::system_clock::time_point time{std::chrono::milliseconds(*ms)};
    // The one form: "2027-01-04T10:00:00.123Z", not the same time without its milliseconds.
    if (tools::utc_text_ms(time) != text) return std::nullopt;
    return time;
}

std::vector<Header> site_headers(const Address& address, const SiteHeaders& h)
{
    std::vector<Header> headers{{header::message_id, message_id(address, h.time)},
                                {header::seq, std::to_string(h.seq)},
                                {header::dropped, std::to_string(h.dropped)},
                                {header::time, tools::utc_text_ms(h.time)}};
    if (!h.command_id.empty()) headers.emplace_back(header::command_id, h.command_id);
    return headers;
}

std::optional<SiteHeaders> read_site_headers(const HeaderLookup& lookup, std::string& error)
{
    SiteHeaders h;
    const std::optional<std::string> seq = lookup(header::seq);
    const std::optional<std::uint64_t> number = seq ? read_count(*seq) : std::nullopt;
    if (!number || *number == 0) {
        error = std::string(header::seq) + (seq ? " must be a whole number from 1" : " is missing");
        return std::nullopt;
    }
    h.seq = *number;
    const std::optional<std::string> dropped = lookup(header::dropped);
    const std::optional<std::uint64_t> count = dropped ? read_count(*dropped) : std::nullopt;
    if (!count) {
        error = std::string(header::dropped) + (dropped ? " must be a whole number" : " is missing");
        return std::nullopt;
    }
    h.dropped = *count;
    const std::optional<std::string> time = lookup(header::time);
    const auto when = time ? read_time(*time) : std::nullopt;
    if (!when) {
        error = std::string(header::time) + (time ? " must be a UTC time such as 2027-01-04T10:00:00.123Z" : " is missing");
        return std::nullopt;
    }
    h.time = *when;
    h.time_text = *time;
    if (const std::optional<std::string> command = lookup(header::command_id)) {
        if (!tools::usable_name(*command)) {
            error = std::string(header::command_id) + " " + tools::name_rule();
            return std::nullopt;
        }
        h.command_id = *command;
    }
    return h;
}

bool payload_fits(Kind kind, std::string_view payload, const SiteHeaders& headers, std::string& error)
{
    switch (kind) {
    case Kind::state: {
        const std::string start = std::string("{\"") + gateway_mqtt::time_member + "\":\"" + headers.time_text + "\"";
        if (starts_with(payload, start) && payload.back() == '}') return true;
        error = "a state must be the unit's document with \"time\" first, the time of " + std::string(header::time);
        return false;
    }
    case Kind::alarm:
        if (payload == gateway_mqtt::alarm_on || payload == gateway_mqtt::alarm_off) return true;
        error = std::string("an alarm must be ") + gateway_mqtt::alarm_on + " or " + gateway_mqtt::alarm_off;
        return false;
    case Kind::availability:
        if (payload == gateway_mqtt::online || payload == gateway_mqtt::offline) return true;
        error = std::string("availability must be ") + gateway_mqtt::online + " or " + gateway_mqtt::offline;
        return false;
    case Kind::result: {
        Json::CharReaderBuilder builder;
        builder["rejectDupKeys"] = true;
        builder["failIfExtra"] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        if (payload.size() <= longest_result &&
            reader->parse(payload.data(), payload.data() + payload.size(), &value, nullptr) && value.isObject())
            return true;
        error = "a result must be a JSON object of at most " + std::to_string(longest_result) + " bytes";
        return false;
    }
    }
    error = "no such kind";
    return false;
}

}  // namespace fleet

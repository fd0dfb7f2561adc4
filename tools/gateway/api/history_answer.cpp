#include "api/history_answer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "api/answers.h"
#include "api/history_body.h"
#include "history_reader.h"
#include "json_io.h"
#include "log.h"
#include "record_columns.h"
#include "time_text.h"

namespace gateway {
namespace {

// Seconds after which a history request refused for want of a place may ask again.
const char history_retry_after[] = "1";

// What a history answer's columns are: the document's key and unit of each, by its ASCII
// name, made once.
const std::string& history_columns_text()
{
    static const std::string text = [] {
        Json::Value columns(Json::arrayValue);
        for (const hr31vnt::document::Member* m : tools::record_table::columns) {
            Json::Value column;
            column["name"] = m->name;
            column["key"] = m->key;
            if (const char* symbol = hr31vnt::document::unit_of(m->quantity).symbol) column["unit"] = symbol;
            columns.append(column);
        }
        return json_text(columns);
    }();
    return text;
}

// What a history request asks, as it gave it and as the reader takes it.
struct HistoryRequest {
    std::string from_text;
    std::string to_text;
    std::string format;
    std::string step_text;
    HistoryQuery query;
};

// The request's query read and checked; nothing, with the answer 400, when a parameter is
// unknown, missing or malformed.
std::optional<HistoryRequest> read_request(const Request& req, Response& res)
{
    for (const auto& [param, value] : req.params)
        if (param != "from" && param != "to" && param != "format" && param != "step") {
            set_error(res, 400, "unknown parameter " + param + ": history takes from, to, format and step");
            return std::nullopt;
        }
    const auto param = [&req](const char* key) -> std::optional<std::string> {
        const auto found = req.params.find(key);
        return found == req.params.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    const std::optional<std::string> from_text = param("from");
    const std::optional<std::string> to_text = param("to");
    std::optional<std::int64_t> times[2];
    const std::pair<const char*, const std::optional<std::string>&> bounds[] = {{"from", from_text},
                                                                                {"to", to_text}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& [key, text] = bounds[i];
        if (text) times[i] = tools::read_utc_time(*text);
        if (!times[i]) {
            set_error(res, 400, std::string(key) + (text ? " is not a time as the gateway writes them: \"" + *text + "\"; "
                                                         : " is missing: ") +
                                    "a UTC time such as 2025-01-31T08:30:00Z or 2025-01-31T08:30:00.000Z");
            return std::nullopt;
        }
    }
    if (*times[0] > *times[1]) {
        set_error(res, 400, "from (" + *from_text + ") is after to (" + *to_text + ")");
        return std::nullopt;
    }
    HistoryRequest asked;
    asked.from_text = *from_text;
    asked.to_text = *to_text;
    asked.format = param("format").value_or("json");
    if (asked.format != "json" && asked.format != "csv") {
        set_error(res, 400, "format is json or csv, not \"" + asked.format + "\"");
        return std::nullopt;
    }
    asked.step_text = param("step").value_or("0");
    const std::string& step_text = asked.step_text;
    if (step_text.empty() || step_text.size() > 5 || step_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(step_text) > history_longest_step) {
        set_error(res, 400, "step is a whole number of seconds from 0 to " + std::to_string(history_longest_step) +
                                ", not \"" + step_text + "\"");
        return std::nullopt;
    }
    asked.query.step = static_cast<std::time_t>(std::stoll(step_text));
    // A record of second S is at or after a time T when S * 1000 >= T: the bounds in
    // whole seconds, rounded up.
    const auto seconds = [](std::int64_t ms) { return static_cast<std::time_t>((ms + 999) / 1000); };
    asked.query.from = seconds(*times[0]);
    asked.query.to = seconds(*times[1]);
    return asked;
}

}  // namespace

void serve_history(const Gateway::Roster& roster, Slots& slots, const Request& req, const std::string& name,
                   Response& res)
{
    const std::optional<std::size_t> unit = unit_named(roster, name, res);
    if (!unit) return;
    const HistoryStore* store = roster.history(*unit);
    if (store == nullptr) {
        set_error(res, 404, "no history_folder: the gateway keeps no history");
        return;
    }
    const std::optional<HistoryRequest> asked = read_request(req, res);
    if (!asked) return;
    const HistoryQuery& query = asked->query;
    std::shared_ptr<Slots::Slot> slot = slots.take(req.client);
    if (!slot) {
        set_error(res, 503, "as many history answers as the gateway sends at once are being sent: ask again later");
        res.set_header("Retry-After", history_retry_after);
        return;
    }

    auto read = std::make_shared<HistoryRead>(store->folder(), query);
    if (!read->error.empty()) {
        log("history answer refused: " + read->error);
        set_error(res, 500, read->error);
        return;
    }
    const bool csv = asked->format == "csv";
    if (read->next()) {
        const std::string next = tools::utc_text(*read->next());
        res.set_header("Link", "</api/units/" + name + "/history?from=" + next + "&to=" + asked->to_text +
                                   (csv ? "&format=csv" : "") + (query.step ? "&step=" + asked->step_text : "") +
                                   ">; rel=\"next\"");
    }
    std::string head;
    std::string tail;
    if (csv) {
        head = tools::csv_header() + '\n';
        res.content_type = "text/csv; charset=utf-8; header=present";
    } else {
        // Members in the order Json::Value writes them (by name), the records in the
        // columns' order.
        head = "{\"columns\":" + history_columns_text() + ",\"count\":" + std::to_string(read->count()) +
               ",\"from\":" + json_text(asked->from_text) + ",\"next\":" +
               (read->next() ? '"' + tools::utc_text(*read->next()) + '"' : std::string("null")) +
               ",\"records\":[";
        tail = "],\"step\":" + std::to_string(query.step) + ",\"to\":" + json_text(asked->to_text) +
               ",\"unit\":" + json_text(name) + "}";
        res.content_type = json_type;
    }
    res.status = 200;
    res.stream = HistoryBody(std::move(read), std::move(slot), csv, std::move(head), std::move(tail));
}

}  // namespace gateway

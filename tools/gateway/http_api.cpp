#include "http_api.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <json/writer.h>

#include "audit.h"
#include "gateway.h"
#include "history_reader.h"
#include "http/server.h"
#include "json_io.h"
#include "log.h"
#include "record_columns.h"
#include "whole_file.h"
#include "write_command.h"

namespace gateway {
namespace {

// The most lines of the audit one answer holds.
constexpr std::size_t audit_answer_lines = 1000;

// Where libjs-chart.js puts its browser build, newest layout first.
const char* const chart_js_candidates[] = {
    "/usr/share/javascript/chart.js/chart.umd.min.js",
    "/usr/share/javascript/chart.js/chart.umd.js",
    "/usr/share/javascript/chart.js/chart.min.js",
    "/usr/share/javascript/chart.js/Chart.min.js",
};

// The page's files by their suffix; anything else is served as bytes.
const std::pair<const char*, const char*> page_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

void answer(Response& res, int status, const Json::Value& body)
{
    res.status = status;
    res.set_content(json_text(body), json_type);
}

void fail(Response& res, int status, const std::string& error) { res = error_response(status, error); }

// What a trend point's text takes at most: four members, three numbers and a time.
constexpr std::size_t point_text_room = 96;

// As json_text writes the number (null when there is none), after `text`.
void append_number(std::string& text, const std::optional<double>& value)
{
    if (value)
        text += Json::valueToString(*value, json_precision);
    else
        text += "null";
}

Json::Value optional_number(const std::optional<double>& value)
{
    return value ? Json::Value(*value) : Json::Value(Json::nullValue);
}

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

// Records of a history answer made into one piece of its body.
constexpr std::size_t history_piece_records = 64;

// A history answer's body, made as it is sent: the envelope's head, the records a piece
// at a time, the envelope's tail.
class HistoryBody {
public:
    HistoryBody(std::shared_ptr<HistoryRead> read, bool csv, std::string head, std::string tail)
        : read_(std::move(read)), csv_(csv), head_(std::move(head)), tail_(std::move(tail))
    {
    }

    Response::Piece operator()(std::string& piece)
    {
        piece = std::move(head_);
        head_.clear();
        for (std::size_t i = 0; i < history_piece_records; ++i) {
            const HR31VNT_Data_t* record = read_->read();
            if (record == nullptr) {
                if (!read_->error.empty()) {
                    log("history answer cut: " + read_->error);
                    return Response::Piece::broken;
                }
                piece += tail_;
                return Response::Piece::last;
            }
            if (csv_) {
                piece += tools::csv_row(*record);
                piece += '\n';
            } else {
                if (records_++ > 0) piece += ',';
                piece += tools::json_record(*record);
            }
        }
        return Response::Piece::more;
    }

private:
    std::shared_ptr<HistoryRead> read_;
    bool csv_;
    std::string head_;
    std::string tail_;
    std::size_t records_ = 0;
};

class Api {
public:
    Api(Gateway& gateway, ApiSettings settings)
        : gateway_(gateway), settings_(std::make_shared<const ApiSettings>(std::move(settings)))
    {
    }

    void update(ApiSettings settings)
    {
        auto next = std::make_shared<const ApiSettings>(std::move(settings));
        const std::lock_guard<std::mutex> lock(settings_mutex_);
        settings_ = std::move(next);
    }

    void reloaded(ReloadReport report)
    {
        const std::lock_guard<std::mutex> lock(settings_mutex_);
        reload_ = std::move(report);
    }

    void install(HttpServer& server)
    {
        server.get("/", [this](const Request&, Response& res) { page(res); });
        // Before the page's files: Chart.js lives elsewhere.
        server.get("/page/chart.js", [this](const Request&, Response& res) { chart_js(res); });
        server.get("/page/*", [this](const Request& req, Response& res) { page_file(req.matches[1], res); });
        server.get("/healthz", [this](const Request&, Response& res) { health(res); });
        reading(server, "/metrics", [this](const Request&, Response& res) {
            res.set_content(gateway_.metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
        });
        reading(server, "/api/units", [this](const Request&, Response& res) { unit_list(res); });
        reading(server, "/api/units/*", [this](const Request& req, Response& res) {
            unit_document(req.matches[1], res);
        });
        reading(server, "/api/units/*/trend", [this](const Request& req, Response& res) {
            unit_trend(req.matches[1], res);
        });
        reading(server, "/api/units/*/history", [this](const Request& req, Response& res) {
            unit_history(req, req.matches[1], res);
        });
        server.get("/api/audit", [this](const Request& req, Response& res) {
            if (allowed(req, Scope::write, res)) audit(req, res);
        });
        for (const char* kind : write_kinds)
            server.post(std::string("/api/units/*/") + kind, [this, kind](const Request& req, Reply reply) {
                write(req, req.matches[1], kind, std::move(reply));
            });
    }

private:
    std::shared_ptr<const ApiSettings> settings() const
    {
        const std::lock_guard<std::mutex> lock(settings_mutex_);
        return settings_;
    }

    // A GET of the units' data: for anyone, or for a token that may read.
    void reading(HttpServer& server, const std::string& pattern, HttpServer::Answer answer)
    {
        server.get(pattern, [this, answer = std::move(answer)](const Request& req, Response& res) {
            if (!settings()->reads_need_token || allowed(req, Scope::read, res)) answer(req, res);
        });
    }

    void page(Response& res)
    {
        std::string bytes;
        const std::string path = settings()->page_folder + "/index.html";
        if (!tools::read_whole_file(path, bytes)) {
            fail(res, 404, "no page: " + path + " cannot be read");
            return;
        }
        res.set_content(bytes, "text/html; charset=utf-8");
    }

    // One of the page's files by its name; nothing outside the folder, and no hidden file.
    void page_file(const std::string& name, Response& res)
    {
        const bool plain = !name.empty() && name.front() != '.' &&
                           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                               std::string::npos;
        std::string bytes;
        if (!plain || !tools::read_whole_file(settings()->page_folder + "/" + name, bytes)) {
            fail(res, 404, "no page file " + name);
            return;
        }
        const char* type = "application/octet-stream";
        for (const auto& [suffix, named] : page_types) {
            const std::string end(suffix);
            if (name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) type = named;
        }
        res.set_content(bytes, type);
    }

    void chart_js(Response& res)
    {
        std::string bytes;
        if (settings()->chart_js.empty() || !tools::read_whole_file(settings()->chart_js, bytes)) {
            log("Chart.js is not installed (Debian package libjs-chart.js): /page/chart.js answers 404");
            fail(res, 404, "Chart.js is not installed (Debian package libjs-chart.js)");
            return;
        }
        res.set_content(bytes, "text/javascript; charset=utf-8");
    }

    void health(Response& res)
    {
        Json::Value body;
        body["status"] = "ok";
        body["lines"] = Json::arrayValue;
        const auto roster = gateway_.roster();
        for (std::size_t l = 0; l < roster->line_count(); ++l) {
            Json::Value line;
            line["name"] = roster->line_name(l);
            line["link"] = link_state_name(roster->line_link(l));
            body["lines"].append(line);
        }
        // The latest reload, once there was one.
        body["reload"] = Json::nullValue;
        std::optional<ReloadReport> reload;
        {
            const std::lock_guard<std::mutex> lock(settings_mutex_);
            reload = reload_;
        }
        if (reload) {
            Json::Value& r = body["reload"];
            r["time"] = reload->time;
            r["applied"] = reload->applied;
            r["faults"] = Json::arrayValue;
            for (const std::string& fault : reload->faults) r["faults"].append(fault);
            r["restart_needed"] = Json::arrayValue;
            for (const std::string& key : reload->restart_needed) r["restart_needed"].append(key);
        }
        answer(res, 200, body);
    }

    // Members in the order Json::Value writes them (by name), so that the list reads as
    // one Json::Value of it would.
    void unit_list(Response& res)
    {
        const auto roster = gateway_.roster();
        std::string body = "{\"units\":[";
        for (std::size_t u = 0; u < roster->units().size(); ++u) {
            const Gateway::UnitInfo& info = roster->units()[u];
            const auto snapshot = roster->snapshot(u);
            const std::shared_ptr<const UnitSummary> summary = summary_of(info.name, roster->document(u));
            if (u > 0) body += ',';
            body += "{\"alarms\":" + summary->alarms;
            body += ",\"data_age\":" + json_text(optional_number(Gateway::data_age_seconds(*snapshot)));
            body += ",\"line\":" + json_text(roster->line_name(info.line));
            body += ",\"link\":\"" + std::string(link_state_name(Gateway::link_of(*snapshot))) + '"';
            body += ",\"main\":" + main_keys_ + ",\"name\":" + json_text(info.name) +
                    ",\"slave\":" + std::to_string(info.slave);
            body += std::string(",\"stale\":") + (stale(info, *snapshot) ? "true" : "false");
            body += ",\"state\":\"" + std::string(runtime::state_name(snapshot->state())) + '"';
            body += ",\"values\":" + summary->values + "}";
        }
        body += "]}";
        res.status = 200;
        res.set_content(body, json_type);
        forget_summaries(*roster);
    }

    // What the unit list shows of a unit's document, as JSON text: made once for each
    // document, on the first request that lists it.
    struct UnitSummary {
        std::shared_ptr<const DocumentView> of;
        std::string alarms = "[]";
        std::string values = "{}";
    };
    // Made once for each document, on the first request that lists it.
    std::shared_ptr<const UnitSummary> summary_of(const std::string& unit,
                                                  const std::shared_ptr<const DocumentView>& document)
    {
        {
            const std::lock_guard<std::mutex> lock(summaries_mutex_);
            const auto found = summaries_.find(unit);
            if (found != summaries_.end() && (!document || found->second->of == document)) return found->second;
            if (!document) return empty_summary_;
        }
        auto made = std::make_shared<UnitSummary>();
        made->of = document;
        made->alarms = json_text(standing_alarms(document->document));
        made->values = json_text(listed_values(document->document));
        const std::lock_guard<std::mutex> lock(summaries_mutex_);
        summaries_[unit] = made;
        return made;
    }

    // The summaries of units a reload removed.
    void forget_summaries(const Gateway::Roster& roster)
    {
        const std::lock_guard<std::mutex> lock(summaries_mutex_);
        if (summaries_.size() <= roster.units().size()) return;
        for (auto it = summaries_.begin(); it != summaries_.end();)
            it = roster.find_unit(it->first) ? std::next(it) : summaries_.erase(it);
    }

    static std::string main_keys_text()
    {
        Json::Value keys(Json::arrayValue);
        for (const auto* m : main_members()) keys.append(m->key);
        return json_text(keys);
    }

    // Whether the unit's values are out of date: it is offline, or its record is older
    // than its stale_after_s.
    static bool stale(const Gateway::UnitInfo& info, const runtime::UnitSnapshot& snapshot)
    {
        return snapshot.stale(info.stale_after);
    }

    // The unit by its name in `roster`; answers 404 when there is none.
    static std::optional<std::size_t> unit_named(const Gateway::Roster& roster, const std::string& name,
                                                 Response& res)
    {
        const std::optional<std::size_t> unit = roster.find_unit(name);
        if (!unit) fail(res, 404, "no unit named " + name);
        return unit;
    }

    void unit_document(const std::string& name, Response& res)
    {
        const auto roster = gateway_.roster();
        const std::optional<std::size_t> unit = unit_named(*roster, name, res);
        if (!unit) return;
        // The document of the latest completed cycle, as the line read it.
        const std::shared_ptr<const DocumentView> document = roster->document(*unit);
        if (!document) {
            fail(res, 503, "no document yet: the unit has completed no cycle");
            return;
        }
        const auto snapshot = roster->snapshot(*unit);
        // The document goes in as the device wrote it, member order and all.
        std::string body = "{\"name\":" + json_text(name) + ",\"data_age\":" +
                           json_text(optional_number(Gateway::data_age_seconds(*snapshot))) +
                           ",\"stale\":" + (stale(roster->units()[*unit], *snapshot) ? "true" : "false") +
                           ",\"link\":" + json_text(link_state_name(Gateway::link_of(*snapshot))) +
                           ",\"state\":" + json_text(runtime::state_name(snapshot->state())) +
                           ",\"document\":" + document->text + "}";
        res.set_content(body, json_type);
    }

    // Written as text point by point, in the order Json::Value writes members (by name):
    // an hour of points made into Json::Values would be some 15,000 of them for every
    // request, a peak that the allocator keeps.
    void unit_trend(const std::string& name, Response& res)
    {
        const auto roster = gateway_.roster();
        const std::optional<std::size_t> unit = unit_named(*roster, name, res);
        if (!unit) return;
        // The document's names of the trend's series and what each is measured in, for the
        // chart's legend and axes.
        const std::pair<const char*, const hr31vnt::document::Member&> series[] = {
            {"return_air", return_air_member()},
            {"supply_air", supply_air_member()},
            {"humidity", humidity_member()},
        };
        Json::Value keys;
        Json::Value units;
        for (const auto& [field, member] : series) {
            keys[field] = member.key;
            units[field] = hr31vnt::document::unit_of(member.quantity).symbol;
        }
        const std::vector<TrendPoint> points = roster->trend(*unit);
        std::string body = "{\"keys\":" + json_text(keys) + ",\"points\":[";
        body.reserve(body.size() + points.size() * point_text_room);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const TrendPoint& p = points[i];
            if (i > 0) body += ',';
            body += "{\"humidity\":";
            append_number(body, p.humidity);
            body += ",\"return_air\":";
            append_number(body, p.return_air);
            body += ",\"supply_air\":";
            append_number(body, p.supply_air);
            body += ",\"t\":";
            body += std::to_string(p.time);
            body += '}';
        }
        body += "],\"units\":" + json_text(units) + "}";
        res.status = 200;
        res.set_content(body, json_type);
    }

    // GET /api/units/NAME/history?from=TIME&to=TIME[&format=csv][&step=SECONDS]: the
    // unit's records from its day files, from `from` up to `to`, as JSON or CSV, streamed;
    // an answer cut at history_answer_records says where the next begins ("next", and a
    // Link field rel="next").
    void unit_history(const Request& req, const std::string& name, Response& res)
    {
        const auto roster = gateway_.roster();
        const std::optional<std::size_t> unit = unit_named(*roster, name, res);
        if (!unit) return;
        const HistoryStore* store = roster->history(*unit);
        if (store == nullptr) {
            fail(res, 404, "no history_folder: the gateway keeps no history");
            return;
        }
        for (const auto& [param, value] : req.params)
            if (param != "from" && param != "to" && param != "format" && param != "step") {
                fail(res, 400, "unknown parameter " + param + ": history takes from, to, format and step");
                return;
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
            if (text) times[i] = read_utc_time(*text);
            if (!times[i]) {
                fail(res, 400, std::string(key) + (text ? " is not a time as the gateway writes them: \"" + *text + "\"; "
                                                        : " is missing: ") +
                                   "a UTC time such as 2025-01-31T08:30:00Z or 2025-01-31T08:30:00.000Z");
                return;
            }
        }
        if (*times[0] > *times[1]) {
            fail(res, 400, "from (" + *from_text + ") is after to (" + *to_text + ")");
            return;
        }
        const std::string format = param("format").value_or("json");
        if (format != "json" && format != "csv") {
            fail(res, 400, "format is json or csv, not \"" + format + "\"");
            return;
        }
        const std::string step_text = param("step").value_or("0");
        HistoryQuery query;
        if (step_text.empty() || step_text.size() > 5 || step_text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(step_text) > history_longest_step) {
            fail(res, 400, "step is a whole number of seconds from 0 to " + std::to_string(history_longest_step) +
                               ", not \"" + step_text + "\"");
            return;
        }
        query.step = static_cast<std::time_t>(std::stoll(step_text));
        // A record of second S is at or after a time T when S * 1000 >= T: the bounds in
        // whole seconds, rounded up.
        const auto seconds = [](std::int64_t ms) { return static_cast<std::time_t>((ms + 999) / 1000); };
        query.from = seconds(*times[0]);
        query.to = seconds(*times[1]);

        auto read = std::make_shared<HistoryRead>(store->folder(), query);
        if (!read->error.empty()) {
            log("history answer refused: " + read->error);
            fail(res, 500, read->error);
            return;
        }
        const bool csv = format == "csv";
        if (read->next()) {
            const std::string next = tools::utc_text(*read->next());
            res.set_header("Link", "</api/units/" + name + "/history?from=" + next + "&to=" + *to_text +
                                       (csv ? "&format=csv" : "") + (query.step ? "&step=" + step_text : "") +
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
                   ",\"from\":" + json_text(*from_text) + ",\"next\":" +
                   (read->next() ? '"' + tools::utc_text(*read->next()) + '"' : std::string("null")) +
                   ",\"records\":[";
            tail = "],\"step\":" + std::to_string(query.step) + ",\"to\":" + json_text(*to_text) +
                   ",\"unit\":" + json_text(name) + "}";
            res.content_type = json_type;
        }
        res.status = 200;
        res.stream = HistoryBody(std::move(read), csv, std::move(head), std::move(tail));
    }

    // Whose token the request carries, "Authorization: Bearer TOKEN"; otherwise nothing,
    // with the answer: 401 without a token of the gateway's, 403 when it has none at all.
    std::optional<Identity> identify(const Request& req, Scope need, Response& res)
    {
        if (settings()->tokens.empty()) {
            fail(res, 403, "writes are off: the gateway has no tokens (token_file, tokens_file)");
            return std::nullopt;
        }
        const std::optional<std::string> given =
            req.header_count("Authorization") == 1 ? bearer_token(req.header("Authorization")) : std::nullopt;
        const std::optional<Identity> who = given ? settings()->tokens.find(*given) : std::nullopt;
        if (!who) {
            fail(res, 401, std::string(need == Scope::write ? "a write" : "reading") +
                               " needs the header Authorization: Bearer TOKEN with a token of the gateway's");
            res.set_header("WWW-Authenticate", "Bearer");
        }
        return who;
    }

    // Whose token the request carries when it may do what `need` says; otherwise nothing,
    // with the answer (403 for a token of too narrow a scope).
    std::optional<Identity> allowed(const Request& req, Scope need, Response& res)
    {
        std::optional<Identity> who = identify(req, need, res);
        return permits(who, need, res) ? who : std::nullopt;
    }
    static bool permits(const std::optional<Identity>& who, Scope need, Response& res)
    {
        if (who && !who->may(need)) fail(res, 403, "the token of " + who->name + " may read, not write");
        return who && who->may(need);
    }

    // Answered once the unit's line has carried it out; refused unsent when the client
    // has gone by then or it waited past the write deadline. Audited whatever comes of it.
    void write(const Request& req, const std::string& name, const std::string& kind, Reply reply)
    {
        WriteAttempt attempt{"http", std::nullopt, req.peer, name, kind, req.body.substr(0, audited_payload_bytes)};
        Response res;
        const std::optional<Identity> who = identify(req, Scope::write, res);
        if (who) attempt.identity = who->name;
        const bool may = permits(who, Scope::write, res);
        const std::optional<std::size_t> unit = may ? unit_named(*gateway_.roster(), name, res) : std::nullopt;
        std::string error;
        const std::optional<runtime::ControlWrite> command = unit ? parse_write(kind, req.body, error) : std::nullopt;
        if (unit && !command) fail(res, 400, error);
        if (!command) {
            gateway_.audit().record(attempt, runtime::refused(error_of(res)));
            reply(std::move(res));
            return;
        }
        gateway_.submit(name, *command, req.gone, [this, name, attempt, reply](runtime::WriteResult result) {
            gateway_.count_write(name, result.verdict);
            gateway_.audit().record(attempt, result);
            Response done;
            answer(done, 200, runtime::result_json(result));
            reply(std::move(done));
        });
    }

    // The error text of an answer made by fail().
    static std::string error_of(const Response& res)
    {
        std::string error;
        const std::optional<Json::Value> body = read_strict_json(res.body, error);
        return body ? (*body)["error"].asString() : res.body;
    }

    // GET /api/audit?unit=NAME&since=TIME: the audit's lines, oldest first, the newest
    // of them when there are more than an answer holds.
    void audit(const Request& req, Response& res)
    {
        const Audit& audit = gateway_.audit();
        if (!audit.has_file()) {
            fail(res, 404, "no audit_file: the gateway writes its audit to its log alone");
            return;
        }
        const auto param = [&req](const char* name) {
            const auto found = req.params.find(name);
            return found == req.params.end() ? std::string() : found->second;
        };
        const std::string unit = param("unit");
        const std::string since = param("since");
        if (!Audit::usable_since(since)) {
            fail(res, 400, "since must be a time as the audit writes it (2025-01-31T08:30:00.000Z, UTC) or a leading part of one");
            return;
        }
        std::string body = "{\"entries\":[";
        bool first = true;
        for (const std::string& line : audit.lines(unit, since, audit_answer_lines)) {
            body += (first ? "" : ",") + line;
            first = false;
        }
        res.set_content(body + "]}", json_type);
    }

    Gateway& gateway_;
    mutable std::mutex settings_mutex_;  // guards settings_ and reload_
    std::shared_ptr<const ApiSettings> settings_;
    std::optional<ReloadReport> reload_;
    std::mutex summaries_mutex_;
    std::map<std::string, std::shared_ptr<const UnitSummary>> summaries_;  // by unit name
    const std::shared_ptr<const UnitSummary> empty_summary_ = std::make_shared<const UnitSummary>();
    const std::string main_keys_ = main_keys_text();
};

}  // namespace

struct HttpApi::Impl : Api {
    using Api::Api;
};

HttpApi::HttpApi(Gateway& gateway, ApiSettings settings)
    : impl_(std::make_unique<Impl>(gateway, std::move(settings)))
{
}

HttpApi::~HttpApi() = default;

void HttpApi::install(HttpServer& server) { impl_->install(server); }
void HttpApi::update(ApiSettings settings) { impl_->update(std::move(settings)); }
void HttpApi::reloaded(ReloadReport report) { impl_->reloaded(std::move(report)); }

std::optional<std::string> bearer_token(const std::string& authorization)
{
    // The scheme's name in any case (RFC 9110 §11.1), one or more spaces, the token.
    const std::string scheme = "bearer";
    if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ') return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::nullopt;
    const std::size_t token = authorization.find_first_not_of(' ', scheme.size());
    if (token == std::string::npos) return std::nullopt;
    return authorization.substr(token);
}

std::string find_chart_js()
{
    for (const char* path : chart_js_candidates)
        if (::access(path, R_OK) == 0) return path;
    return {};
}

}  // namespace gateway

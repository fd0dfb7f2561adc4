#include "http_api.h"

#include <unistd.h>

#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <httplib.h>
#include <json/writer.h>

#include "gateway.h"
#include "log.h"
#include "write_command.h"

namespace gateway {
namespace {

const char json_type[] = "application/json; charset=utf-8";

// Where libjs-chart.js puts its browser build, newest layout first.
const char* const chart_js_candidates[] = {
    "/usr/share/javascript/chart.js/chart.umd.min.js",
    "/usr/share/javascript/chart.js/chart.umd.js",
    "/usr/share/javascript/chart.js/chart.min.js",
    "/usr/share/javascript/chart.js/Chart.min.js",
};

std::string json_text(const Json::Value& value)
{
    // Made once: its settings are a Json::Value of their own. Shared by the server's
    // threads, which only read it.
    static const Json::StreamWriterBuilder writer = [] {
        Json::StreamWriterBuilder made;
        made["indentation"] = "";
        made["emitUTF8"] = true;
        // Six significant digits: 23.1 stays 23.1, not its nearest double.
        made["precision"] = 6;
        return made;
    }();
    return Json::writeString(writer, value);
}

void answer(httplib::Response& res, int status, const Json::Value& body)
{
    res.status = status;
    res.set_content(json_text(body), json_type);
}

void fail(httplib::Response& res, int status, const std::string& error)
{
    Json::Value body;
    body["error"] = error;
    answer(res, status, body);
}

Json::Value optional_number(const std::optional<double>& value)
{
    return value ? Json::Value(*value) : Json::Value(Json::nullValue);
}

bool read_file(const std::string& path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    bytes = text.str();
    return !in.bad();
}

class Api {
public:
    Api(Gateway& gateway, ApiSettings settings)
        : gateway_(gateway), settings_(std::move(settings)), summaries_(gateway.units().size())
    {
    }

    void install(httplib::Server& server)
    {
        server.set_payload_max_length(settings_.body_limit);
        server.Get("/", [this](const httplib::Request&, httplib::Response& res) { page(res); });
        server.Get("/page/chart.js",
                   [this](const httplib::Request&, httplib::Response& res) { chart_js(res); });
        if (!server.set_mount_point("/page", settings_.page_folder))
            log("no page folder " + settings_.page_folder + ": / answers 404");
        server.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) { health(res); });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(gateway_.metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
        });
        server.Get("/api/units",
                   [this](const httplib::Request&, httplib::Response& res) { unit_list(res); });
        server.Get(R"(/api/units/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            unit_document(req.matches[1], res);
        });
        server.Get(R"(/api/units/([^/]+)/trend)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                       unit_trend(req.matches[1], res);
                   });
        server.Post(R"(/api/units/([^/]+)/([^/]+))",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        write(req, req.matches[1], req.matches[2], res);
                    });
        // Errors the library answers itself (no route, a body too long) in JSON too.
        server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
            if (!res.body.empty()) return;
            const std::string why = res.status == 413 ? "the body is longer than the limit"
                                    : res.status == 404 ? "nothing at " + req.path
                                                        : "the request cannot be served";
            fail(res, res.status, why);
        });
        server.set_exception_handler(
            [](const httplib::Request& req, httplib::Response& res, std::exception_ptr failure) {
                std::string what = "unknown failure";
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& e) {
                    what = e.what();
                } catch (...) {
                }
                log(req.method + " " + req.path + " failed: " + what);
                fail(res, 500, "the gateway failed to answer: " + what);
            });
    }

private:
    void page(httplib::Response& res)
    {
        std::string bytes;
        const std::string path = settings_.page_folder + "/index.html";
        if (!read_file(path, bytes)) {
            fail(res, 404, "no page: " + path + " cannot be read");
            return;
        }
        res.set_content(bytes, "text/html; charset=utf-8");
    }

    void chart_js(httplib::Response& res)
    {
        std::string bytes;
        if (settings_.chart_js.empty() || !read_file(settings_.chart_js, bytes)) {
            log("Chart.js is not installed (Debian package libjs-chart.js): /page/chart.js answers 404");
            fail(res, 404, "Chart.js is not installed (Debian package libjs-chart.js)");
            return;
        }
        res.set_content(bytes, "text/javascript; charset=utf-8");
    }

    void health(httplib::Response& res)
    {
        Json::Value body;
        body["status"] = "ok";
        body["lines"] = Json::arrayValue;
        for (std::size_t l = 0; l < gateway_.line_count(); ++l) {
            Json::Value line;
            line["name"] = gateway_.line_name(l);
            line["link"] = link_state_name(gateway_.line_link(l));
            body["lines"].append(line);
        }
        answer(res, 200, body);
    }

    // Members in the order Json::Value writes them (by name), so that the list reads as
    // one Json::Value of it would.
    void unit_list(httplib::Response& res)
    {
        std::string body = "{\"units\":[";
        for (std::size_t u = 0; u < gateway_.units().size(); ++u) {
            const auto snapshot = gateway_.snapshot(u);
            const std::shared_ptr<const UnitSummary> summary = summary_of(u);
            if (u > 0) body += ',';
            body += "{\"alarms\":" + summary->alarms;
            body += ",\"data_age\":" + json_text(optional_number(Gateway::data_age_seconds(*snapshot)));
            body += unit_line_.at(u);
            body += ",\"link\":\"" + std::string(link_state_name(Gateway::link_of(*snapshot))) + '"';
            body += unit_fixed_.at(u);
            body += ",\"state\":\"" + std::string(runtime::state_name(snapshot->state())) + '"';
            body += ",\"values\":" + summary->values + "}";
        }
        body += "]}";
        res.status = 200;
        res.set_content(body, json_type);
    }

    // What the unit list shows of a unit's document, as JSON text: made once for each
    // document, on the first request that lists it.
    struct UnitSummary {
        std::shared_ptr<const DocumentView> of;
        std::string alarms = "[]";
        std::string values = "{}";
    };
    struct SummarySlot {
        std::mutex mutex;
        std::shared_ptr<const UnitSummary> summary = std::make_shared<const UnitSummary>();
    };

    std::shared_ptr<const UnitSummary> summary_of(std::size_t unit)
    {
        const std::shared_ptr<const DocumentView> document = gateway_.document(unit);
        SummarySlot& slot = summaries_.at(unit);
        const std::lock_guard<std::mutex> lock(slot.mutex);
        if (document && slot.summary->of != document) {
            auto made = std::make_shared<UnitSummary>();
            made->of = document;
            made->alarms = json_text(document->alarms);
            made->values = json_text(document->values);
            slot.summary = std::move(made);
        }
        return slot.summary;
    }

    // The members of a listed unit that never change: its line, then its main keys, name
    // and address.
    std::vector<std::string> unit_line_text() const
    {
        std::vector<std::string> texts;
        for (const Gateway::UnitInfo& info : gateway_.units())
            texts.push_back(",\"line\":" + json_text(gateway_.line_name(info.line)));
        return texts;
    }
    std::vector<std::string> unit_fixed_text() const
    {
        Json::Value keys(Json::arrayValue);
        for (const auto* m : main_members()) keys.append(m->key);
        const std::string main = json_text(keys);
        std::vector<std::string> texts;
        for (const Gateway::UnitInfo& info : gateway_.units())
            texts.push_back(",\"main\":" + main + ",\"name\":" + json_text(info.name) +
                            ",\"slave\":" + std::to_string(info.slave));
        return texts;
    }

    // The unit by its name; answers 404 when there is none.
    std::optional<std::size_t> unit_named(const std::string& name, httplib::Response& res)
    {
        const std::optional<std::size_t> unit = gateway_.find_unit(name);
        if (!unit) fail(res, 404, "no unit named " + name);
        return unit;
    }

    // Waits for work posted to a line; answers 503 or 504 and gives nothing when the
    // line stops or takes too long.
    template <typename Result>
    std::optional<Result> await(std::optional<std::future<Result>> posted, httplib::Response& res)
    {
        if (!posted) {
            fail(res, 503, "the gateway is stopping");
            return std::nullopt;
        }
        if (posted->wait_for(settings_.line_wait) != std::future_status::ready) {
            fail(res, 504, "the unit's line did not get to the request in time");
            return std::nullopt;
        }
        try {
            return posted->get();
        } catch (const std::future_error&) {
            fail(res, 503, "the gateway is stopping");
            return std::nullopt;
        }
    }

    void unit_document(const std::string& name, httplib::Response& res)
    {
        const std::optional<std::size_t> unit = unit_named(name, res);
        if (!unit) return;
        // The document of the latest completed cycle, as the line read it.
        const std::shared_ptr<const DocumentView> document = gateway_.document(*unit);
        if (!document) {
            fail(res, 503, "no document yet: the unit has completed no cycle");
            return;
        }
        const auto snapshot = gateway_.snapshot(*unit);
        // The document goes in as the device wrote it, member order and all.
        std::string body = "{\"name\":" + json_text(name) + ",\"data_age\":" +
                           json_text(optional_number(Gateway::data_age_seconds(*snapshot))) +
                           ",\"link\":" + json_text(link_state_name(Gateway::link_of(*snapshot))) +
                           ",\"state\":" + json_text(runtime::state_name(snapshot->state())) +
                           ",\"document\":" + document->text + "}";
        res.set_content(body, json_type);
    }

    void unit_trend(const std::string& name, httplib::Response& res)
    {
        const std::optional<std::size_t> unit = unit_named(name, res);
        if (!unit) return;
        Json::Value points(Json::arrayValue);
        for (const TrendPoint& p : gateway_.trend(*unit)) {
            Json::Value point;
            point["t"] = Json::Int64{p.time};
            point["return_air"] = optional_number(p.return_air);
            point["supply_air"] = optional_number(p.supply_air);
            point["humidity"] = optional_number(p.humidity);
            points.append(point);
        }
        Json::Value body;
        body["points"] = points;
        // The document's names of the trend's series and what each is measured in, for the
        // chart's legend and axes.
        const std::pair<const char*, const hr31vnt::document::Member&> series[] = {
            {"return_air", return_air_member()},
            {"supply_air", supply_air_member()},
            {"humidity", humidity_member()},
        };
        for (const auto& [field, member] : series) {
            body["keys"][field] = member.key;
            body["units"][field] = hr31vnt::document::unit_of(member.quantity).symbol;
        }
        answer(res, 200, body);
    }

    // "Bearer TOKEN" matching the token file; 403 when writes are off, 401 otherwise.
    bool authorised(const httplib::Request& req, httplib::Response& res)
    {
        if (!settings_.token) {
            fail(res, 403, "writes are off: the gateway has no token file");
            return false;
        }
        const std::string header = req.get_header_value("Authorization");
        const std::string scheme = "Bearer ";
        if (header.compare(0, scheme.size(), scheme) != 0 ||
            !same_token(header.substr(scheme.size()), *settings_.token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            fail(res, 401, "a write needs the header Authorization: Bearer TOKEN with the gateway's token");
            return false;
        }
        return true;
    }

    void write(const httplib::Request& req, const std::string& name, const std::string& kind,
               httplib::Response& res)
    {
        if (!authorised(req, res)) return;
        const std::optional<std::size_t> unit = unit_named(name, res);
        if (!unit) return;
        std::string error;
        const std::optional<runtime::ControlWrite> command = parse_write(kind, req.body, error);
        if (!command) {
            fail(res, kind == "power" || kind == "setpoint" || kind == "write" ? 400 : 404, error);
            return;
        }
        auto result = await(gateway_.post(*unit, [command = *command](runtime::UnitAccess& a) {
            return runtime::carry_out(a, command);
        }), res);
        if (!result) return;
        gateway_.metrics().on_write(*unit, result->verdict);
        log("write " + kind + " to " + name + ": " + runtime::verdict_word(result->verdict) + ": " +
            result->detail);
        answer(res, 200, runtime::result_json(*result));
    }

    Gateway& gateway_;
    ApiSettings settings_;
    std::vector<SummarySlot> summaries_;  // by unit
    const std::vector<std::string> unit_line_ = unit_line_text();
    const std::vector<std::string> unit_fixed_ = unit_fixed_text();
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

void HttpApi::install(httplib::Server& server) { impl_->install(server); }

bool same_token(const std::string& given, const std::string& expected)
{
    // Every byte of `given` is compared, against the token repeated if need be.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    if (expected.empty()) return false;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return difference == 0;
}

std::string find_chart_js()
{
    for (const char* path : chart_js_candidates)
        if (::access(path, R_OK) == 0) return path;
    return {};
}

}  // namespace gateway

#include "api/centre_api.h"

#include "api/audit_answer.h"
#include "api/command_door.h"
#include "api/fleet_views.h"
#include "api/json_answers.h"
#include "api/page_files.h"
#include "api/scopes.h"
#include "http/server.h"

namespace fleet {

CentreApi::CentreApi(CentreParts parts, CentreApiSettings settings) : parts_(parts), settings_(std::move(settings)) {}

void CentreApi::install(gateway::HttpServer& server)
{
    using gateway::Request;
    using gateway::Response;
    server.get("/", [this](const Request&, Response& res) { gateway::serve_page(settings_.page_folder, res); });
    server.get("/page/*", [this](const Request& req, Response& res) {
        gateway::serve_page_file(settings_.page_folder, req.matches[1], res);
    });
    server.get("/healthz", [this](const Request&, Response& res) { serve_health(res); });
    reading(server, "/metrics", [this](const Request&, Response& res) {
        const CentreMetrics::Centre centre{parts_.nats.connected(), parts_.consumer.stats(), parts_.desk.outcomes()};
        res.set_content(metrics_.text(parts_.fleet, centre), "text/plain; version=0.0.4; charset=utf-8");
    });
    reading(server, "/api/sites", [this](const Request&, Response& res) { serve_sites(parts_.fleet, res); });
    reading(server, "/api/sites/*", [this](const Request& req, Response& res) {
        serve_site(parts_.fleet, req.matches[1], res);
    });
    reading(server, "/api/sites/*/units/*", [this](const Request& req, Response& res) {
        serve_unit(parts_.fleet, parts_.latest, req.matches[1], req.matches[2], res);
    });
    server.get("/api/audit", [this](const Request& req, Response& res) {
        if (gateway::allowed(settings_.tokens, req, gateway::Scope::write, res)) gateway::serve_audit(parts_.audit, req, res);
    });
    for (const char* kind : command_kinds)
        server.post(std::string("/api/sites/*/units/*/") + kind, [this, kind](const Request& req, gateway::Reply reply) {
            serve_command(parts_.fleet, parts_.desk, settings_.tokens, req, req.matches[1], req.matches[2], kind,
                          std::move(reply));
        });
}

void CentreApi::reading(gateway::HttpServer& server, const std::string& pattern, gateway::RouteTable::Answer answer)
{
    server.get(pattern, [this, answer = std::move(answer)](const gateway::Request& req, gateway::Response& res) {
        if (gateway::may_read(settings_.tokens, settings_.reads_need_token, req, res)) answer(req, res);
    });
}

// 200 once the centre reads the stream, 503 before and while it cannot.
void CentreApi::serve_health(gateway::Response& res)
{
    const Consumer::Stats stats = parts_.consumer.stats();
    const bool connected = parts_.nats.connected();
    Json::Value body;
    body["jetstream"]["connected"] = connected;
    body["jetstream"]["server"] = parts_.nats.server();
    body["consumer"]["ready"] = stats.ready;
    body["consumer"]["pending"] = Json::UInt64(stats.pending);
    body["consumer"]["taken"] = Json::UInt64(stats.taken);
    body["consumer"]["removed_before_read"] = Json::UInt64(stats.skipped);
    body["recovered"]["states"] = Json::UInt64(stats.recovered_states);
    body["recovered"]["availability"] = Json::UInt64(stats.recovered_availability);
    body["units"] = Json::UInt64(parts_.fleet.unit_count());
    body["status"] = connected && stats.ready ? "ok" : "degraded";
    gateway::set_json(res, connected && stats.ready ? 200 : 503, body);
}

}  // namespace fleet

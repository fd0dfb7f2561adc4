#include "api/http_api.h"

#include <utility>

#include "api/audit_answer.h"
#include "api/health.h"
#include "api/history_answer.h"
#include "api/members_answer.h"
#include "api/page_files.h"
#include "api/scopes.h"
#include "api/unit_views.h"
#include "api/writes.h"
#include "gateway.h"
#include "http/server.h"
#include "write_command.h"

namespace gateway {

HttpApi::HttpApi(Gateway& gateway, ApiSettings settings)
    : gateway_(gateway), settings_(std::make_shared<const ApiSettings>(std::move(settings)))
{
}

// Answers made at once are from memory and short; those that read files or build long
// texts are made aside, off the threads that serve every connection.
void HttpApi::install(HttpServer& server)
{
    constexpr auto aside = RouteTable::Making::aside;
    history_slots_ =
        std::make_unique<Slots>(server.limits().history_answers, server.limits().history_answers_per_client);
    server.get("/", [this](const Request&, Response& res) { serve_page(settings()->page_folder, res); }, aside);
    // Before the page's files: Chart.js lives elsewhere.
    server.get(
        "/page/chart.js", [this](const Request&, Response& res) { serve_chart_js(settings()->chart_js, res); }, aside);
    server.get(
        "/page/*",
        [this](const Request& req, Response& res) { serve_page_file(settings()->page_folder, req.matches[1], res); },
        aside);
    server.get("/healthz", [this](const Request&, Response& res) {
        const std::optional<ReloadReport> latest = reload();
        serve_health(*gateway_.roster(), latest ? &*latest : nullptr, res);
    });
    reading(
        server, "/metrics",
        [this](const Request&, Response& res) {
            res.set_content(gateway_.metrics_text(), "text/plain; version=0.0.4; charset=utf-8");
        },
        aside);
    reading(server, "/api/members", [](const Request&, Response& res) { serve_members(res); });
    reading(
        server, "/api/units", [this](const Request&, Response& res) { unit_list_.serve(*gateway_.roster(), res); },
        aside);
    reading(server, "/api/units/*", [this](const Request& req, Response& res) {
        serve_unit_document(*gateway_.roster(), req.matches[1], res);
    });
    reading(
        server, "/api/units/*/trend",
        [this](const Request& req, Response& res) { serve_unit_trend(*gateway_.roster(), req.matches[1], res); },
        aside);
    reading(
        server, "/api/units/*/history",
        [this](const Request& req, Response& res) {
            serve_history(*gateway_.roster(), *history_slots_, req, req.matches[1], res);
        },
        aside);
    server.get(
        "/api/audit",
        [this](const Request& req, Response& res) {
            if (allowed(settings()->tokens, req, Scope::write, res)) serve_audit(gateway_.audit(), req, res);
        },
        aside);
    for (const char* kind : write_kinds)
        server.post(std::string("/api/units/*/") + kind, [this, kind](const Request& req, Reply reply) {
            serve_write(gateway_, settings()->tokens, req, req.matches[1], kind, std::move(reply));
        });
}

void HttpApi::update(ApiSettings settings)
{
    auto next = std::make_shared<const ApiSettings>(std::move(settings));
    const std::lock_guard<std::mutex> lock(settings_mutex_);
    settings_ = std::move(next);
}

void HttpApi::reloaded(ReloadReport report)
{
    const std::lock_guard<std::mutex> lock(settings_mutex_);
    reload_ = std::move(report);
}

std::shared_ptr<const ApiSettings> HttpApi::settings() const
{
    const std::lock_guard<std::mutex> lock(settings_mutex_);
    return settings_;
}

std::optional<ReloadReport> HttpApi::reload() const
{
    const std::lock_guard<std::mutex> lock(settings_mutex_);
    return reload_;
}

void HttpApi::reading(HttpServer& server, const std::string& pattern, RouteTable::Answer answer,
                      RouteTable::Making making)
{
    server.get(
        pattern,
        [this, answer = std::move(answer)](const Request& req, Response& res) {
            const std::shared_ptr<const ApiSettings> now = settings();
            if (may_read(now->tokens, now->reads_need_token, req, res)) answer(req, res);
        },
        making);
}

}  // namespace gateway

#pragma once
// The HTTP API's settings, and its route table: each path with the room that answers it
// (api/*.h).

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/tokens.h"
#include "api/unit_views.h"
#include "http/routes.h"
#include "http/slots.h"

namespace gateway {

class Gateway;
class HttpServer;

struct ApiSettings {
    TokenStore tokens;                 // writes are off without any
    bool reads_need_token = false;     // the API, the page's data and /metrics
    std::string page_folder;           // index.html, app.js, style.css
    std::string chart_js;              // Chart.js as Debian installs it; empty when missing
};

// What the latest reload of the configuration came to, for /healthz.
struct ReloadReport {
    std::string time;                         // when it was asked for, UTC as the audit writes times
    bool applied = false;                     // false: a fault, nothing changed
    std::vector<std::string> faults;          // each one line, as logged
    std::vector<std::string> restart_needed;  // keys changed in the file that wait for a restart
};

// The gateway's HTTP API: the page, the unit list and documents, the values' units, the
// trends, the writes and their audit, /healthz and /metrics. Writes take a token of scope write;
// reading the units and /metrics one of either scope when reads need a token. Handlers
// never call a device: they read what the lines' snapshots gave, and a write is posted to
// the unit's line and answered when the line has done it (WritePath::submit). Must outlive
// the server it is installed on.
class HttpApi {
public:
    HttpApi(Gateway& gateway, ApiSettings settings);
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    // The routes, each path with the room that answers it.
    void install(HttpServer& server);
    // A reload's: the tokens, read access and page from the next request on.
    void update(ApiSettings settings);
    void reloaded(ReloadReport report);

private:
    std::shared_ptr<const ApiSettings> settings() const;
    std::optional<ReloadReport> reload() const;
    // A GET of the units' data: for anyone, or for a token that may read.
    void reading(HttpServer& server, const std::string& pattern, RouteTable::Answer answer,
                 RouteTable::Making making = RouteTable::Making::at_once);

    Gateway& gateway_;
    mutable std::mutex settings_mutex_;  // guards settings_ and reload_
    std::shared_ptr<const ApiSettings> settings_;
    std::optional<ReloadReport> reload_;
    UnitList unit_list_;
    std::unique_ptr<Slots> history_slots_;  // history answers at once, in all and per client
};

}  // namespace gateway

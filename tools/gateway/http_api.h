#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tokens.h"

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

// The gateway's HTTP API: the page, the unit list and documents, the trends, the
// writes and their audit, /healthz and /metrics. Writes take a token of scope write;
// reading the units and /metrics one of either scope when reads need a token. Handlers never call a device: they read what the lines'
// snapshots gave, and a write is posted to the unit's line and answered when the line
// has done it (Gateway::submit). Must outlive the server it is installed on.
class HttpApi {
public:
    HttpApi(Gateway& gateway, ApiSettings settings);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    void install(HttpServer& server);
    // A reload's: the tokens, read access and page from the next request on.
    void update(ApiSettings settings);
    void reloaded(ReloadReport report);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The token of an Authorization field "Bearer TOKEN", the scheme in any case; nothing
// for any other field.
std::optional<std::string> bearer_token(const std::string& authorization);

// Chart.js where libjs-chart.js installs it, or empty.
std::string find_chart_js();

}  // namespace gateway

#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace gateway {

class Gateway;
class HttpServer;

struct ApiSettings {
    std::optional<std::string> token;  // writes are off without one
    std::string page_folder;           // index.html, app.js, style.css
    std::string chart_js;              // Chart.js as Debian installs it; empty when missing
};

// The gateway's HTTP API: the page, the unit list and documents, the trends, the
// writes, /healthz and /metrics. Handlers never call a device: they read what the lines'
// snapshots gave, and a write is posted to the unit's line and answered when the line
// has done it (Gateway::submit). Must outlive the server it is installed on.
class HttpApi {
public:
    HttpApi(Gateway& gateway, ApiSettings settings);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    void install(HttpServer& server);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when `given` equals `expected`, in a time that depends on the length of `given`
// only, so the time a comparison takes tells nothing about the token.
bool same_token(const std::string& given, const std::string& expected);

// The token of an Authorization field "Bearer TOKEN", the scheme in any case; nothing
// for any other field.
std::optional<std::string> bearer_token(const std::string& authorization);

// Chart.js where libjs-chart.js installs it, or empty.
std::string find_chart_js();

}  // namespace gateway

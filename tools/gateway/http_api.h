#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace httplib {
class Server;
}

namespace gateway {

class Gateway;

struct ApiSettings {
    std::optional<std::string> token;  // writes are off without one
    std::string page_folder;           // index.html, app.js, style.css
    std::string chart_js;              // Chart.js as Debian installs it; empty when missing
    std::size_t body_limit = 4096;     // bytes; a longer body is answered 413
    // How long a handler waits for its line to carry out its request.
    std::chrono::milliseconds line_wait{30000};
};

// The gateway's HTTP API: the page, the unit list and documents, the trends, the
// writes, /healthz and /metrics. Handlers never call a device: they read what the lines'
// snapshots gave, and a write is posted to the unit's line and answered when the line
// has done it. Must outlive the server it is installed on.
class HttpApi {
public:
    HttpApi(Gateway& gateway, ApiSettings settings);
    ~HttpApi();
    HttpApi(const HttpApi&) = delete;
    HttpApi& operator=(const HttpApi&) = delete;

    void install(httplib::Server& server);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when `given` equals `expected`, in a time that depends on the length of `given`
// only, so the time a comparison takes tells nothing about the token.
bool same_token(const std::string& given, const std::string& expected);

// Chart.js where libjs-chart.js installs it, or empty.
std::string find_chart_js();

}  // namespace gateway

#pragma once
// The centre's HTTP API, its route table: each path with the room that answers it. The
// fleet's views and /metrics for anyone, or a token of either scope when reads need one;
// commands and the audit for a token of scope write.

#include <string>

#include "api/tokens.h"
#include "audit.h"
#include "centre_metrics.h"
#include "command_desk.h"
#include "consumer.h"
#include "fleet/nats_connection.h"
#include "fleet_view.h"
#include "http/routes.h"
#include "latest_states.h"

namespace gateway {
class HttpServer;
}

namespace fleet {

struct CentreApiSettings {
    gateway::TokenStore tokens;    // commands are off without any
    bool reads_need_token = false;
    std::string page_folder;       // index.html, app.js, style.css
};

// What the API answers from; each outlives it.
struct CentreParts {
    Fleet& fleet;
    Consumer& consumer;
    CommandDesk& desk;
    LatestStates& latest;
    NatsConnection& nats;
    gateway::Audit& audit;
};

class CentreApi {
public:
    CentreApi(CentreParts parts, CentreApiSettings settings);
    void install(gateway::HttpServer& server);

private:
    // A GET of the fleet's data: for anyone, or for a token that may read.
    void reading(gateway::HttpServer& server, const std::string& pattern, gateway::RouteTable::Answer answer);
    void serve_health(gateway::Response& res);

    CentreParts parts_;
    const CentreApiSettings settings_;
    CentreMetrics metrics_;
};

}  // namespace fleet

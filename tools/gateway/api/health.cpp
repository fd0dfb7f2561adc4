#include "api/health.h"

#include "api/answers.h"
#include "api/http_api.h"

namespace gateway {

void serve_health(const Gateway::Roster& roster, const ReloadReport* reload, Response& res)
{
    Json::Value body;
    body["status"] = "ok";
    body["lines"] = Json::arrayValue;
    for (std::size_t l = 0; l < roster.line_count(); ++l) {
        Json::Value line;
        line["name"] = roster.line_name(l);
        line["link"] = link_state_name(roster.line_link(l));
        body["lines"].append(line);
    }
    // The latest reload, once there was one.
    body["reload"] = Json::nullValue;
    if (reload) {
        Json::Value& r = body["reload"];
        r["time"] = reload->time;
        r["applied"] = reload->applied;
        r["faults"] = Json::arrayValue;
        for (const std::string& fault : reload->faults) r["faults"].append(fault);
        r["restart_needed"] = Json::arrayValue;
        for (const std::string& key : reload->restart_needed) r["restart_needed"].append(key);
    }
    set_json(res, 200, body);
}

}  // namespace gateway

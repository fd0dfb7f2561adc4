#pragma once
// GET /healthz: the lines' links, and what the latest reload of the configuration came to.

#include "gateway.h"
#include "http/message.h"

namespace gateway {

struct ReloadReport;

// `reload`: the latest, or none when there was none yet.
void serve_health(const Gateway::Roster& roster, const ReloadReport* reload, Response& res);

}  // namespace gateway

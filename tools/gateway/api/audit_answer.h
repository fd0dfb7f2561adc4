#pragma once
// GET /api/audit?unit=NAME&since=TIME: the audit's lines, oldest first, the newest of them
// when there are more than an answer holds.

#include "audit.h"
#include "http/message.h"

namespace gateway {

void serve_audit(const Audit& audit, const Request& req, Response& res);

}  // namespace gateway

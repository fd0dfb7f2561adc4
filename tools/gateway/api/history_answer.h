#pragma once
// GET /api/units/NAME/history?from=TIME&to=TIME[&format=csv][&step=SECONDS]: the unit's
// records from its day files, from `from` up to `to`, as JSON or CSV, streamed; an answer
// cut at history_answer_records says where the next begins ("next", and a Link field
// rel="next"). An answer holds one of `slots` while it is made and sent: beyond them, 503
// with Retry-After.

#include <string>

#include "gateway.h"
#include "http/message.h"
#include "http/slots.h"

namespace gateway {

void serve_history(const Gateway::Roster& roster, Slots& slots, const Request& req, const std::string& name,
                   Response& res);

}  // namespace gateway

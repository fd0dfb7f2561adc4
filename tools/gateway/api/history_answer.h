#pragma once
// GET /api/units/NAME/history?from=TIME&to=TIME[&format=csv][&step=SECONDS]: the unit's
// records from its day files, from `from` up to `to`, as JSON or CSV, streamed; an answer
// cut at history_answer_records says where the next begins ("next", and a Link field
// rel="next").

#include <string>

#include "gateway.h"
#include "http/message.h"

namespace gateway {

void serve_history(const Gateway::Roster& roster, const Request& req, const std::string& name, Response& res);

}  // namespace gateway

#pragma once
// POST /api/units/NAME/KIND: a write, from its request to its answer.

#include <string>

#include "api/tokens.h"
#include "gateway.h"
#include "http/message.h"

namespace gateway {

// Carried out when the request's token may write, its unit is known and its body reads as
// its kind's (parse_write); answered once the unit's line has carried it out, refused
// unsent when the client has gone by then or it waited past the write deadline. Ends in
// the gateway's write path either way: audited, and counted unless refused here.
void serve_write(Gateway& gateway, const TokenStore& tokens, const Request& req, const std::string& name,
                 const std::string& kind, Reply reply);

}  // namespace gateway

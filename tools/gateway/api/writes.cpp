#include "api/writes.h"

#include <optional>
#include <utility>

#include "api/answers.h"
#include "api/scopes.h"
#include "audit.h"
#include "json_io.h"
#include "write_command.h"

namespace gateway {
namespace {

// The write the request asks for; nothing, with the refusal in `res`, when its token may
// not write, there is no such unit or the body is not its kind's. `attempt` learns whose
// token it is.
std::optional<runtime::ControlWrite> requested_write(Gateway& gateway, const TokenStore& tokens, const Request& req,
                                                     const std::string& name, const std::string& kind,
                                                     WriteAttempt& attempt, Response& res)
{
    const std::optional<Identity> who = identify(tokens, req, Scope::write, res);
    if (who) attempt.identity = who->name;
    if (!permits(who, Scope::write, res) || !unit_named(*gateway.roster(), name, res)) return std::nullopt;
    std::string error;
    std::optional<runtime::ControlWrite> write = parse_write(kind, req.body, error);
    if (!write) set_error(res, 400, error);
    return write;
}

// The error text of a refusal made by set_error().
std::string error_of(const Response& res)
{
    std::string error;
    const std::optional<Json::Value> body = read_strict_json(res.body, error);
    return body ? (*body)["error"].asString() : res.body;
}

// What the write came to, as the answer says it.
Response answer_of(const runtime::WriteResult& result)
{
    Response done;
    set_json(done, 200, runtime::result_json(result));
    return done;
}

}  // namespace

void serve_write(Gateway& gateway, const TokenStore& tokens, const Request& req, const std::string& name,
                 const std::string& kind, Reply reply)
{
    WriteAttempt attempt{Door::http, std::nullopt, req.peer, name, kind, req.body.substr(0, audited_payload_bytes)};
    Response refusal;
    const std::optional<runtime::ControlWrite> write =
        requested_write(gateway, tokens, req, name, kind, attempt, refusal);
    if (!write) {
        gateway.writes().refuse(attempt, error_of(refusal),
                                [&](const runtime::WriteResult&) { reply(std::move(refusal)); });
        return;
    }
    gateway.writes().submit(attempt, *write, req.gone,
                            [reply](const runtime::WriteResult& result) { reply(answer_of(result)); });
}

}  // namespace gateway

#pragma once
// Who may do what a request asks: its bearer token found among the gateway's, and its
// scope held to what the route needs.

#include <optional>
#include <string>

#include "api/tokens.h"
#include "http/message.h"

namespace gateway {

// The token of an Authorization field "Bearer TOKEN", the scheme in any case; nothing
// for any other field.
std::optional<std::string> bearer_token(const std::string& authorization);

// Whose token the request carries, "Authorization: Bearer TOKEN"; otherwise nothing,
// with the answer: 401 without a token of the gateway's, 403 when it has none at all.
std::optional<Identity> identify(const TokenStore& tokens, const Request& req, Scope need, Response& res);

// Whether `who` may do what `need` says; otherwise the answer (403 for a token of too
// narrow a scope, or left as identify() made it when there is no one).
bool permits(const std::optional<Identity>& who, Scope need, Response& res);

// Whose token the request carries when it may do what `need` says; otherwise nothing,
// with the answer.
std::optional<Identity> allowed(const TokenStore& tokens, const Request& req, Scope need, Response& res);

// Whether the request may read the units' data (the API and /metrics): anyone may, or,
// when reads need a token, a token of either scope; otherwise the answer says why not.
bool may_read(const TokenStore& tokens, bool reads_need_token, const Request& req, Response& res);

}  // namespace gateway

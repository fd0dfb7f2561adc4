#include "api/scopes.h"

#include "api/json_answers.h"

namespace gateway {

std::optional<std::string> bearer_token(const std::string& authorization)
{
    // The scheme's name in any case (RFC 9110 §11.1), one or more spaces, the token.
    const std::string_view scheme = "bearer";
    if (authorization.size() <= scheme.size() || authorization[scheme.size()] != ' ' ||
        !same_letters(std::string_view(authorization).substr(0, scheme.size()), scheme))
        return std::nullopt;
    const std::size_t token = authorization.find_first_not_of(' ', scheme.size());
    if (token == std::string::npos) return std::nullopt;
    return authorization.substr(token);
}

std::optional<Identity> identify(const TokenStore& tokens, const Request& req, Scope need, Response& res)
{
    if (tokens.empty()) {
        set_error(res, 403, "writes are off: the gateway has no tokens (token_file, tokens_file)");
        return std::nullopt;
    }
    const std::optional<std::string> given =
        req.header_count("Authorization") == 1 ? bearer_token(req.header("Authorization")) : std::nullopt;
    const std::optional<Identity> who = given ? tokens.find(*given) : std::nullopt;
    if (!who) {
        set_error(res, 401, std::string(need == Scope::write ? "a write" : "reading") +
                                " needs the header Authorization: Bearer TOKEN with a token of the gateway's");
        res.set_header("WWW-Authenticate", "Bearer");
    }
    return who;
}

bool permits(const std::optional<Identity>& who, Scope need, Response& res)
{
    if (who && !who->may(need)) set_error(res, 403, "the token of " + who->name + " may read, not write");
    return who && who->may(need);
}

std::optional<Identity> allowed(const TokenStore& tokens, const Request& req, Scope need, Response& res)
{
    std::optional<Identity> who = identify(tokens, req, need, res);
    return permits(who, need, res) ? who : std::nullopt;
}

bool may_read(const TokenStore& tokens, bool reads_need_token, const Request& req, Response& res)
{
    return !reads_need_token || allowed(tokens, req, Scope::read, res);
}

}  // namespace gateway

#include "http/routes.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "http/target.h"

namespace gateway {
namespace {

// What each '*' of `pattern` matched; nothing when the path is not the pattern's.
std::optional<std::vector<std::string>> match(const std::vector<std::string>& pattern,
                                              const std::vector<std::string>& path)
{
    if (path.size() != pattern.size()) return std::nullopt;
    std::vector<std::string> matched;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (pattern[i] == "*")
            matched.push_back(path[i]);
        else if (pattern[i] != path[i])
            return std::nullopt;
    }
    return matched;
}

std::string join(const std::vector<std::string>& methods)
{
    std::string text;
    for (const std::string& m : methods) text += (text.empty() ? "" : ", ") + m;
    return text;
}

}  // namespace

void RouteTable::get(const std::string& pattern, Answer answer, Making making)
{
    add(
        "GET", pattern,
        [answer](const Request& request, Reply reply) {
            Response response;
            answer(request, response);
            reply(std::move(response));
        },
        making);
}

void RouteTable::post(const std::string& pattern, Handler handler)
{
    add("POST", pattern, std::move(handler), Making::at_once);
}

void RouteTable::add(std::string method, const std::string& pattern, Handler handler, Making making)
{
    std::string why;
    const std::optional<RequestTarget> read = read_target(pattern, why);
    if (!read) throw std::logic_error("bad route pattern " + pattern);
    routes_.push_back({std::move(method), read->segments, std::move(handler), making});
}

RouteTable::Routed RouteTable::route(const std::string& method, const std::string& path,
                                     const std::vector<std::string>& segments) const
{
    Routed routed;
    std::vector<std::string> allowed;
    for (const Route& route : routes_) {
        auto matched = match(route.segments, segments);
        if (!matched) continue;
        if (route.method == method) {
            routed.handler = &route.handler;
            routed.making = route.making;
            routed.matched = std::move(*matched);
            return routed;
        }
        allowed.push_back(route.method);
        if (route.method == "GET") allowed.push_back("HEAD");
    }
    if (allowed.empty()) {
        routed.refusal = error_response(404, "nothing at " + path);
    } else {
        routed.refusal = error_response(405, "the method " + method + " is not one of " + join(allowed));
        routed.refusal.set_header("Allow", join(allowed));
    }
    return routed;
}

}  // namespace gateway

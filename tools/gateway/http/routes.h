#pragma once
// The server's routes: which handler answers a method and path, knowing nothing of the
// connection a request came on.

#include <functional>
#include <string>
#include <vector>

#include "http/message.h"

namespace gateway {

class RouteTable {
public:
    // A handler replies once, from any thread; an answer fills its response at once.
    using Handler = std::function<void(const Request&, Reply)>;
    using Answer = std::function<void(const Request&, Response&)>;
    // Where a route's answer is made.
    enum class Making {
        at_once,  // on the thread serving the connection: from memory, a few kilobytes
        aside,    // by the answer workers: one that reads files or builds a long text
    };

    // A pattern is a path whose segments may be '*', each matching one segment:
    // "/api/units/*/trend". A GET route serves HEAD too. Throws std::logic_error for a
    // pattern that is no path.
    void get(const std::string& pattern, Answer answer, Making making = Making::at_once);
    void post(const std::string& pattern, Handler handler);

    // Where a request goes: the handler of the first route that takes its method and
    // path, and what each '*' of it matched; or, with no handler, the refusal: 404 when
    // no route has the path, 405 with Allow when routes have it under other methods.
    struct Routed {
        const Handler* handler = nullptr;
        Making making = Making::at_once;
        std::vector<std::string> matched;
        Response refusal;
    };
    Routed route(const std::string& method, const std::string& path,
                 const std::vector<std::string>& segments) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // '*' matches any one
        Handler handler;
        Making making;
    };
    void add(std::string method, const std::string& pattern, Handler handler, Making making);

    std::vector<Route> routes_;
};

}  // namespace gateway

#pragma once
// The server's routes: which handler answers a method and path, knowing nothing of the
// connection a request came on.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace gateway {

// A request the server refused before its route had it (its framing, a limit, the time
// it took), as far as it was read: its request line, and who sent it.
struct RefusedRequest {
    std::string method;
    std::vector<std::string> matches;  // as Request::matches
    std::string peer;                  // the client, "ADDRESS:PORT"
    int status = 0;                    // of the answer that refused it
    std::string why;
};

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
    // Hears of a request to its route that the server refused itself: from the
    // connection's thread, answered already.
    using Refused = std::function<void(const RefusedRequest&)>;

    // A pattern is a path whose segments may be '*', each matching one segment:
    // "/api/units/*/trend". A GET route serves HEAD too. Throws std::logic_error for a
    // pattern that is no path.
    void get(const std::string& pattern, Answer answer, Making making = Making::at_once);
    void post(const std::string& pattern, Handler handler, Refused refused = {});

    // A request refused before any handler had it, once its request line was read: told
    // to the route that would have had it, if that route listens.
    void refused(const std::string& method, std::string_view target, std::string peer, int status,
                 std::string why) const;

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
        Refused refused;
    };
    void add(std::string method, const std::string& pattern, Handler handler, Making making, Refused refused = {});
    const Route* find(const std::string& method, const std::vector<std::string>& segments,
                      std::vector<std::string>& matched) const;

    std::vector<Route> routes_;
};

}  // namespace gateway

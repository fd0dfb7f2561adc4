#pragma once
// The gateway's HTTP server, over Boost.Beast: strict at the door (RFC 9112's framing, a
// limit on every part of a request, a clock on sending one), a few threads serving every
// connection asynchronously, answers that read files or build long texts made by workers
// of their own, and limits on connections that an idle or slow client cannot take from a
// normal one. HTTPS only when it has a certificate, as Mozilla's "intermediate"
// guidelines configure it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/message.h"
#include "http/routes.h"
#include "http/settings.h"

namespace gateway {

class HttpServer {
public:
    using Handler = RouteTable::Handler;
    using Answer = RouteTable::Answer;

    // Throws std::runtime_error, naming the file, when the certificate or key cannot be used.
    HttpServer(HttpLimits limits, std::optional<TlsFiles> tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes, before start(). A pattern is a path whose segments may be '*', each matching
    // one segment: "/api/units/*/trend". A path that a route matches under another method
    // is answered 405 with Allow; a GET route serves HEAD too.
    void get(const std::string& pattern, Answer answer, RouteTable::Making making = RouteTable::Making::at_once);
    void post(const std::string& pattern, Handler handler);

    // Listens on HOST:PORT, port 0 for any free one; gives the port. Throws
    // std::runtime_error when it cannot.
    int listen(const std::string& host, int port);
    // Serves on threads of its own until stop(), which closes every connection and joins.
    void start();
    void stop();

    struct Stats {
        std::size_t open = 0;        // connections now
        std::uint64_t accepted = 0;  // since the start
        std::uint64_t displaced = 0; // closed to make room for a newer one
        std::uint64_t refused = 0;   // closed at once: every place held by a request being served
    };
    Stats stats() const;
    const HttpLimits& limits() const;

    // The threads that serve every connection, and those that make the answers made aside.
    static constexpr int threads = 2;
    static constexpr int answer_threads = 2;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace gateway

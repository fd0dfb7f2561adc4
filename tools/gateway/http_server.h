#pragma once
// The gateway's HTTP server, over Boost.Beast: strict at the door (RFC 9112's framing, a
// limit on every part of a request, a clock on sending one), a few threads serving every
// connection asynchronously, and limits on connections that an idle or slow client cannot
// take from a normal one. HTTPS only when it has a certificate.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gateway {

// What the server takes from a client; each is a setting of the "http" section.
struct HttpLimits {
    std::size_t request_line_bytes = 8192;  // longer: 414
    std::size_t field_bytes = 8192;         // one header field, name and value: 431
    std::size_t header_bytes = 32768;       // the whole header section: 431
    std::size_t header_fields = 100;        // 431
    std::size_t body_bytes = 4096;          // 413
    // From a request's first byte to its last: 408 and closed after.
    std::chrono::milliseconds request_timeout{10000};
    // How long a connection waits for a request's first byte (a new one, or kept alive).
    std::chrono::milliseconds idle_timeout{10000};
    // A handler that has not answered by then is answered 504 for it.
    std::chrono::milliseconds answer_timeout{30000};
    // Connections open at once, and from one client address, each counted until its socket
    // is closed. Beyond either, the new one takes the place of one answered and closing,
    // else of the one that has waited longest for its request's bytes. The bound per client
    // leaves a proxy or a load tester all its kept-alive connections (doors_bench).
    std::size_t connections = 512;
    std::size_t connections_per_client = 64;
};

// A certificate chain and its key, PEM files: HTTPS, and nothing but.
struct TlsFiles {
    std::string cert_file;
    std::string key_file;
};

// A request as the server read and checked it.
struct Request {
    std::string method;  // "GET", "POST"; a HEAD is served as a GET
    std::string path;    // percent-decoded, without the query
    // [0] the path, then what each '*' of the route matched, decoded.
    std::vector<std::string> matches;
    std::map<std::string, std::string> params;  // the query's, decoded; the last one given wins
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    std::string peer;  // the client, "ADDRESS:PORT"
    // Set once the client has gone (closed its connection) or the answer took too long:
    // whatever is still to be done for it is not worth doing.
    std::shared_ptr<const std::atomic<bool>> gone;

    // The value of the field `name` (any case); empty when absent.
    std::string header(const std::string& name) const;
    std::size_t header_count(const std::string& name) const;
};

struct Response {
    // A body made while it is sent, a piece at a time, for answers too long to be made
    // whole first: each call puts the next piece in `piece` (which it finds empty) and
    // says what follows it. Called on the connection's own thread, one call at a time, and
    // never once the client has gone, nor for a HEAD. Sent chunked over HTTP/1.1; over
    // HTTP/1.0 the connection's end ends it. `broken` (the body cannot be made whole)
    // closes the connection without ending the body, so that the client sees it cut.
    enum class Piece { more, last, broken };
    using Stream = std::function<Piece(std::string& piece)>;

    int status = 200;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    Stream stream;  // when set, the body in place of `body`

    void set_content(std::string text, std::string type)
    {
        body = std::move(text);
        content_type = std::move(type);
    }
    void set_header(std::string name, std::string value)
    {
        headers.emplace_back(std::move(name), std::move(value));
    }
};

// A response {"error": TEXT}, JSON as every answer of the gateway.
Response error_response(int status, const std::string& text);

// Hands a handler's answer to the server, from any thread, once; later calls do nothing.
// A request whose every Reply is dropped unanswered is answered 503.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(Response response) const;

private:
    std::shared_ptr<State> state_;
};

class HttpServer {
public:
    using Handler = std::function<void(const Request&, Reply)>;
    using Answer = std::function<void(const Request&, Response&)>;

    // Throws std::runtime_error, naming the file, when the certificate or key cannot be used.
    HttpServer(HttpLimits limits, std::optional<TlsFiles> tls);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes, before start(). A pattern is a path whose segments may be '*', each matching
    // one segment: "/api/units/*/trend". A path that a route matches under another method
    // is answered 405 with Allow; a GET route serves HEAD too.
    void get(const std::string& pattern, Answer answer);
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

    // The threads that serve every connection.
    static constexpr int threads = 2;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "Sun, 06 Nov 1994 08:49:37 GMT": the Date field's form (RFC 9110 §5.6.7).
std::string http_date(std::chrono::system_clock::time_point when);

}  // namespace gateway

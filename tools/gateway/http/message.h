#pragma once
// What a handler takes and gives: the request as the server read it, the response it
// answers with, and the Reply that hands the response back from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gateway {

// A request as the server read and checked it.
struct Request {
    std::string method;  // "GET", "POST"; a HEAD is served as a GET
    std::string path;    // percent-decoded, without the query
    // [0] the path, then what each '*' of the route matched, decoded.
    std::vector<std::string> matches;
    std::map<std::string, std::string> params;  // the query's, decoded; the last one given wins
    std::vector<std::pair<std::string, std::string>> headers;  // as sent
    std::string body;
    std::string peer;    // the client, "ADDRESS:PORT"
    std::string client;  // its address alone
    // Set once the client has gone (closed or reset its connection, sent a TLS
    // close_notify, or its connection failed) or the answer took too long: whatever is
    // still to be done for it is not worth doing.
    std::shared_ptr<const std::atomic<bool>> gone;

    // The value of the field `name` (any case); empty when absent.
    std::string header(const std::string& name) const;
    std::size_t header_count(const std::string& name) const;
};

struct Response {
    // A body made while it is sent, a piece at a time, for answers too long to be made
    // whole first: each call puts the next piece in `piece` (which it finds empty) and
    // says what follows it. Called by an answer worker, one call at a time, each once the
    // piece before it has gone out, and never once the client has gone, nor for a HEAD. Sent chunked over HTTP/1.1; over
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

// The Content-Type of every JSON answer.
inline constexpr char json_type[] = "application/json; charset=utf-8";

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

// Whether two texts are the same but for the case of their ASCII letters, as field
// names, schemes and the tokens of field values compare (RFC 9110 §5.1).
bool same_letters(std::string_view a, std::string_view b);

}  // namespace gateway

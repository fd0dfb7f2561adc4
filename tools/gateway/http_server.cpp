/*
 * Serves HTTP/1.0 and HTTP/1.1, plain or over TLS, on a fixed set of worker threads. The accept
 * loop finds each new socket a place, closing another connection if a limit is reached, and a
 * session then reads a request, checks it, calls the handler of the matching route and writes what
 * comes back through a Reply, round and round while the connection is kept. Other threads reach a
 * session by posting to its strand or through the atomics of its base class. Sessions live as long
 * as a pending operation holds them; the server's own list has weak pointers. Routes must be added
 * and listen() called before start(), since sessions read the routes without a lock and accepting
 * ends at once on an acceptor that is not open.
 */
#include "http_server.h"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "json_io.h"
#include "log.h"
#include "parsers.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// What one read asks the socket for.
constexpr std::size_t read_chunk = 4096;
// How long a connection being closed may take to hand over its last answer and read what
// the client still sends: closing with unread bytes would reset the connection, and the
// client could lose the answer.
constexpr auto closing_time = std::chrono::seconds(1);
// After an accept that failed for want of descriptors, before the next.
constexpr auto accept_pause = std::chrono::milliseconds(100);

// Equal but for case, as field names and URL schemes are compared. The casts matter: std::tolower
// is undefined for a negative char, which a byte above 0x7F may be.
bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Tenths are cut, not rounded, and left out when zero: 1550 ms gives "1.5 s", 2000 ms gives "2 s".
std::string seconds_text(std::chrono::milliseconds ms)
{
    const long long whole = ms.count() / 1000;
    const long long tenths = ms.count() % 1000 / 100;
    return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

// %XX decoded; '+' as a space where `plus_is_space` (a query). Nothing when an escape is
// malformed or the text holds a control byte, escaped or not.
std::optional<std::string> decoded(std::string_view text, bool plus_is_space)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // An escape needs two more characters. In "a%2" the '%' is at 1 and the size is 3, so
            // 1 + 2 >= 3 and it is malformed; in "%41" 0 + 2 < 3 and it goes on to the digits.
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            // Both characters are known to be hex digits by now, so std::stoi cannot throw.
            c = static_cast<unsigned char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        // Tested after decoding, so "%0A" is turned down just as a raw newline is. Bytes from 0x80
        // up pass; nothing here checks that they are valid UTF-8.
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// A request target taken apart. The path is split before it is decoded, so an escaped slash stays
// inside its segment: "/a%2Fb" has the path "/a/b" but the single segment "a/b". Routes are
// matched by the segments, not by the path.
struct Target {
    std::string path;
    std::vector<std::string> segments;
    std::map<std::string, std::string> params;
};

// The request target in origin form ("/a/b?x=1") or absolute form ("http://host/a/b"),
// each path segment and query parameter decoded.
std::optional<Target> read_target(std::string_view target, std::string& why)
{
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && same_letters(target.substr(0, scheme.size()), scheme)) {
            const std::size_t path = target.find('/', scheme.size());
            target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
            break;
        }
    }
    if (target.empty() || target.front() != '/') {
        why = "the request target must be a path";
        return std::nullopt;
    }
    if (target.find('#') != std::string_view::npos) {
        why = "the request target may not hold a fragment";
        return std::nullopt;
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    Target read;
    // Runs at least once, so "/" gives one empty segment. A slash at the end counts too: "/a/"
    // gives "a" and "", which is another route than "/a". For the last segment slash is npos, and
    // substr takes the huge count as "to the end".
    for (std::size_t from = 1;;) {
        const std::size_t slash = path.find('/', from);
        const auto segment = decoded(path.substr(from, slash - from), false);
        if (!segment) {
            why = "the path holds a control character or a malformed %-escape";
            return std::nullopt;
        }
        read.path += "/" + *segment;
        read.segments.push_back(*segment);
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    if (question == std::string_view::npos) return read;
    const std::string_view query = target.substr(question + 1);
    // With no further '&', amp becomes the query's size, so from ends one past it and the loop
    // stops. Empty pairs, as in "a=1&&b=2", are skipped; a name without '=' gets an empty value.
    for (std::size_t from = 0; from <= query.size();) {
        const std::size_t amp = std::min(query.find('&', from), query.size());
        const std::string_view pair = query.substr(from, amp - from);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const auto name = decoded(pair.substr(0, eq), true);
            const auto value = decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
            if (!name || !value) {
                why = "the query holds a control character or a malformed %-escape";
                return std::nullopt;
            }
            // A name given twice keeps its last value: "x=1&x=2" leaves 2.
            read.params[*name] = *value;
        }
        from = amp + 1;
    }
    return read;
}

// Patterns go through the same parser as requests, so both sides of a match are split and decoded
// alike. A bad pattern is a programming error and throws when the route is added, not when a
// request comes.
std::vector<std::string> pattern_segments(const std::string& pattern)
{
    std::string why;
    const std::optional<Target> read = read_target(pattern, why);
    if (!read) throw std::logic_error("bad route pattern " + pattern);
    return read->segments;
}

struct Route {
    std::string method;
    std::vector<std::string> segments;  // '*' matches any one
    HttpServer::Handler handler;

    // What each '*' matched; nothing when the path is not this route's.
    std::optional<std::vector<std::string>> match(const std::vector<std::string>& path) const
    {
        if (path.size() != segments.size()) return std::nullopt;
        std::vector<std::string> matched;
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (segments[i] == "*")
                matched.push_back(path[i]);
            else if (segments[i] != path[i])
                return std::nullopt;
        }
        return matched;
    }
};

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

// These overloads give the TCP socket beneath a plain or a TLS stream, so the session can set
// options, cancel and close without knowing which it has.
tcp::socket& socket_of(tcp::socket& stream) { return stream; }
tcp::socket& socket_of(ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

// The first field of that name, in any case. Absent and empty both give an empty string;
// header_count() tells them apart and shows repeats.
std::string Request::header(const std::string& name) const
{
    for (const auto& [field, value] : headers)
        if (same_letters(field, name)) return value;
    return {};
}

std::size_t Request::header_count(const std::string& name) const
{
    std::size_t count = 0;
    for (const auto& field : headers) count += same_letters(field.first, name);
    return count;
}

Response error_response(int status, const std::string& text)
{
    Json::Value body;
    body["error"] = text;
    Response response;
    response.status = status;
    response.set_content(json_text(body), "application/json; charset=utf-8");
    return response;
}

std::string http_date(std::chrono::system_clock::time_point when)
{
    // Day and month names come from fixed tables, so the process's locale cannot change what goes
    // into a Date field.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // The reentrant form is needed: several workers may be making a date at the same time.
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// What the server keeps of each connection, to choose one to close when a newer one
// needs its place.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(std::string client) : client_(std::move(client)) {}
    virtual ~Connection() = default;

    const std::string& client() const { return client_; }
    // Its socket not yet closed: it takes a place, closing or not.
    bool holds_descriptor() const { return !closed_.load(); }
    // Waiting for a request, reading one, or answered and closing: it may be closed to make
    // room.
    bool displaceable() const
    {
        // A connection that is serving or writing an answer has waiting_ false and cannot be
        // chosen. One in its TLS handshake can, since waiting_ starts out true. Testing displaced_
        // keeps two newcomers from both counting on the place of the same connection.
        return !displaced_.load() && !closed_.load() && ((waiting_.load() && !closing_.load()) || finishing_.load());
    }
    // Answered and closing: all it has left is to wait a moment for its client to close.
    bool finishing() const { return finishing_.load(); }
    bool closing() const { return closing_.load(); }
    // Since it began to wait for a request, or to finish.
    Clock::rep waiting_since() const { return since_.load(); }

    // Gives up its place at once, and closes it on its own strand; one serving a request by
    // then closes once it has answered.
    void displace()
    {
        // The flags are set before the close is posted. If a request reached its handler in the
        // meantime, the posted close leaves it alone, but the session sees closing_ when it
        // answers, refuses to keep the connection and closes after the write.
        displaced_ = true;
        closing_ = true;
        close_soon();
    }
    // Closes it, on its own strand, whatever it does.
    virtual void shut() = 0;
    // The answer to request `serial`, from any thread.
    virtual void deliver(std::uint64_t serial, Response response) = 0;

protected:
    virtual void close_soon() = 0;
    void waiting(bool yes)
    {
        // The time is stored before the flag, so a thread that sees the connection waiting does
        // not judge it by the time of an earlier wait. It is not renewed when bytes arrive: a
        // client that sends its request slowly goes on ageing.
        if (yes) since_ = Clock::now().time_since_epoch().count();
        waiting_ = yes;
    }
    void finishing_now()
    {
        since_ = Clock::now().time_since_epoch().count();
        finishing_ = true;
    }
    // closing_ means that no further request will be served, while closed_ means that the
    // descriptor has been given back. The connection limits go by the second.
    std::atomic<bool> closing_{false};
    std::atomic<bool> closed_{false};

private:
    const std::string client_;
    std::atomic<bool> waiting_{true};
    std::atomic<bool> finishing_{false};
    std::atomic<bool> displaced_{false};
    std::atomic<Clock::rep> since_{Clock::now().time_since_epoch().count()};
};

// Shared by all copies of one Reply. The pointer to the connection is weak, so a handler that
// holds on to its Reply does not keep a closed connection in memory.
struct Reply::State {
    std::weak_ptr<Connection> connection;
    // Numbers the request within its connection, so that a late answer cannot be taken for the
    // answer to a later request.
    std::uint64_t serial = 0;
    std::atomic<bool> answered{false};

    ~State()
    {
        // Runs when the last copy of the Reply is gone. If none of them was called, the client
        // gets a 503 at once instead of waiting for the answer timeout.
        if (!answered)
            if (auto c = connection.lock())
                c->deliver(serial, error_response(503, "the gateway is stopping"));
    }
};

void Reply::operator()(Response response) const
{
    // The exchange lets one call through, even if copies are called from several threads at once;
    // later answers are dropped.
    if (state_->answered.exchange(true)) return;
    if (auto c = state_->connection.lock()) c->deliver(state_->serial, std::move(response));
}

struct HttpServer::Impl {
    explicit Impl(HttpLimits l) : limits(l) {}

    void accept();
    void admit(tcp::socket socket);
    template <typename SessionType, typename... Stream>
    void open_session(std::string client, Stream&&... stream);

    const HttpLimits limits;
    // Stands before the acceptor and the timer, which are built on it and must be destroyed before
    // it.
    asio::io_context io{threads};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    std::vector<Route> routes;
    std::vector<std::thread> workers;

    mutable std::mutex mutex;  // guards open
    // Entries do not keep sessions alive. Those whose session has died stay until admit() next
    // walks the list.
    std::list<std::weak_ptr<Connection>> open;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> displaced{0};
    std::atomic<std::uint64_t> refused{0};
    bool accept_failing = false;  // the acceptor's strand only
};

namespace {

// One connection: requests read and answered in turn, on the connection's own strand.
template <typename Stream>
class Session final : public Connection {
public:
    // The trailing arguments build the stream: a socket alone, or a socket and the TLS context.
    // The timer takes the socket's executor, which is the strand accept() gave it, so timer
    // callbacks and everything posted through the timer's executor run in turn with the reads and
    // writes.
    template <typename... Args>
    Session(const HttpLimits& limits, const std::vector<Route>& routes, std::string client, Args&&... stream)
        : Connection(std::move(client)),
          limits_(limits),
          routes_(routes),
          stream_(std::forward<Args>(stream)...),
          timer_(socket_of(stream_).get_executor())
    {
    }

    // Separate from the constructor because self() needs a shared_ptr that already owns the
    // session.
    void start()
    {
        error_code ignored;
        // Without this, the small last segment of an answer could be held back until the client
        // acknowledges earlier ones.
        socket_of(stream_).set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            wait_for_request();
        } else {
            // The handshake runs as an idle wait: a client that connects and then says nothing is
            // closed by the idle timeout.
            phase_ = Phase::idle;
            arm(limits().idle_timeout);
            stream_.async_handshake(ssl::stream_base::server, [self = self()](error_code ec) {
                if (ec) return self->close_now();
                self->wait_for_request();
            });
        }
    }

    void close_soon() override
    {
        asio::post(timer_.get_executor(), [self = self()] {
            // The session may have moved on since this was posted. While it is serving or writing
            // it is left to finish its answer.
            if (self->phase_ == Phase::idle || self->phase_ == Phase::request || self->phase_ == Phase::closing)
                self->close_now();
        });
    }

    void shut() override
    {
        asio::post(timer_.get_executor(), [self = self()] { self->close_now(); });
    }

    void deliver(std::uint64_t serial, Response response) override
    {
        // Posted even when the handler answers from the strand itself, so respond() does not run
        // inside dispatch(). The serial and phase drop answers that come too late: if request 3
        // got a 504 and request 4 is now being served, an answer with serial 3 goes nowhere.
        asio::post(timer_.get_executor(), [self = self(), serial, r = std::move(response)]() mutable {
            if (serial == self->serial_ && self->phase_ == Phase::serving) self->respond(std::move(r));
        });
    }

private:
    // What the session is doing, which also decides what the timer means when it fires. The phase
    // is not atomic; other threads go by the flags in Connection. The idle phase covers the TLS
    // handshake as well as the wait for a request.
    enum class Phase { idle, request, serving, writing, closing };

    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    const HttpLimits& limits() const { return limits_; }

    // One timer for whatever the connection waits for; a later arm() supersedes it.
    void arm(std::chrono::milliseconds after)
    {
        // Cancelling cannot call back a completion that is already queued as successful. The
        // number does: if the wait of generation 5 has fired but not yet run, disarm() makes it 6
        // and the callback finds itself out of date.
        const std::uint64_t generation = ++timer_generation_;
        timer_.expires_after(after);
        timer_.async_wait([self = self(), generation](error_code ec) {
            if (!ec && generation == self->timer_generation_) self->on_timer();
        });
    }
    void disarm()
    {
        ++timer_generation_;
        timer_.cancel();
    }

    void on_timer()
    {
        switch (phase_) {
        case Phase::request:
            // The read ends aborted, and answers 408.
            timed_out_ = true;
            // The timer does not answer by itself: the cancelled read comes back with an error,
            // and failure() looks at timed_out_ first. Only then is no read left using the parser
            // and the buffer.
            cancel_socket();
            break;
        case Phase::serving:
            // The handler may still be at work. The flag tells it that nobody waits any more, and
            // whatever it answers later is dropped, as the phase is no longer serving.
            went_away();
            respond(error_response(504, "no answer within " + seconds_text(limits().answer_timeout)));
            break;
        case Phase::idle:
        case Phase::writing:
        case Phase::closing:
            // Nothing can be said to the client in these phases: no request has begun, or an
            // answer is already on its way out.
            close_now();
            break;
        }
    }

    void cancel_socket()
    {
        error_code ignored;
        socket_of(stream_).cancel(ignored);
    }

    void went_away()
    {
        // The flag is shared with the Request, which a handler may have passed to another thread.
        // It is null until the first request is dispatched.
        if (gone_) *gone_ = true;
    }

    void wait_for_request()
    {
        phase_ = Phase::idle;
        waiting(true);
        timed_out_ = false;
        // A parser takes one message only, so each request gets a new one. The buffer is kept,
        // since it may already hold the start of the next request.
        parser_.emplace();
        // The parser knows one limit for the request line and fields together, so it gets the sum:
        // with 8192 and 16384 it stops beyond 24576 bytes. on_header() then applies each limit by
        // itself.
        parser_->header_limit(static_cast<std::uint32_t>(limits().request_line_bytes + limits().header_bytes));
        parser_->body_limit(limits().body_bytes);
        if (buffer_.size() > 0) return read_header();  // the next request came with the last
        arm(limits().idle_timeout);
        // The first bytes are read here rather than by the parser, to see when a request begins
        // and change from the idle timeout to the request timeout.
        stream_.async_read_some(buffer_.prepare(read_chunk), [self = self()](error_code ec, std::size_t n) {
            if (ec) return self->close_now();
            self->buffer_.commit(n);
            self->read_header();
        });
    }

    // From the request's first byte, the request timeout runs.
    void read_header()
    {
        // The connection still counts as waiting, so one that has sent half a request can be
        // closed to make room.
        phase_ = Phase::request;
        arm(limits().request_timeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
            self->on_header(ec);
        });
    }

    // A read that failed: the status that says why, or nothing when the client is gone.
    std::optional<std::pair<int, std::string>> failure(error_code ec) const
    {
        // Must come first: the read was cancelled by the timer, and its error is a system error
        // that the test further down would take for a client that has gone.
        if (timed_out_)
            return std::make_pair(408, "the request took longer than " + seconds_text(limits().request_timeout) +
                                           " to arrive");
        if (ec == http::error::body_limit)
            return std::make_pair(413, "the body is longer than " + std::to_string(limits().body_bytes) + " bytes");
        if (ec == http::error::header_limit) {
            // A request line that never ended within its limit, or a header section too long.
            const auto data = buffer_.cdata();
            // The 2 leaves room for the line's own end. With a limit of 8192, a line of just that
            // length ends within the first 8194 bytes; if no line end is found there, the request
            // line is at fault, otherwise the fields are.
            const std::string_view seen(static_cast<const char*>(data.data()),
                                        std::min(data.size(), limits().request_line_bytes + 2));
            if (seen.find("\r\n") == std::string_view::npos && seen.find('\n') == std::string_view::npos)
                return std::make_pair(414, "the request line is longer than " +
                                               std::to_string(limits().request_line_bytes) + " bytes");
            return std::make_pair(431, "the header section is longer than " +
                                           std::to_string(limits().header_bytes) + " bytes");
        }
        // The connection's own failures (closed, reset), and a client that hung up half-way.
        if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message)
            return std::nullopt;
        // What is left are the parser's complaints about what it read, so there is still a client
        // to tell.
        return std::make_pair(400, "the request is malformed: " + ec.message());
    }

    void on_header(error_code ec)
    {
        if (ec) {
            if (const auto why = failure(ec)) return refuse(why->first, why->second);
            return close_now();
        }
        // The parser has the header only, and the body may still be on its way. Everything below
        // is decided before it is read, so a refused request does not cost its body.
        const auto& message = parser_->get();
        if (message.version() != 11 && message.version() != 10)
            return refuse(505, "only HTTP/1.1 and HTTP/1.0 are served");
        // Needed although the parser has a limit, because that one is the sum: with 8192 for the
        // line and 16384 for the fields, a target of 9000 bytes with few fields gets this far.
        if (message.target().size() > limits().request_line_bytes)
            return refuse(414, "the request target is longer than " + std::to_string(limits().request_line_bytes) +
                                   " bytes");
        std::size_t fields = 0;
        std::size_t header_bytes = 0;
        for (const auto& field : message) {
            const std::size_t size = field.name_string().size() + field.value().size();
            if (size > limits().field_bytes)
                return refuse(431, "the field " + std::string(field.name_string()) + " is longer than " +
                                       std::to_string(limits().field_bytes) + " bytes");
            header_bytes += size + 4;  // ": " and the line's end
            ++fields;
        }
        if (fields > limits().header_fields)
            return refuse(431, "more than " + std::to_string(limits().header_fields) + " header fields");
        if (header_bytes > limits().header_bytes)
            return refuse(431, "the header section is longer than " + std::to_string(limits().header_bytes) +
                                   " bytes");
        // HTTP/1.1 asks for exactly one Host field. An HTTP/1.0 request may leave it out but may
        // not have two.
        const std::size_t hosts = message.count(http::field::host);
        if (message.version() == 11 ? hosts != 1 : hosts > 1)
            return refuse(400, "an HTTP/1.1 request needs exactly one Host field, not " + std::to_string(hosts));
        // Where the body ends must have one reading only, or part of it could be taken for the
        // next request on the connection. Repeated fields and a list such as "5, 6" are both
        // turned down.
        if (message.count(http::field::content_length) > 1 ||
            message[http::field::content_length].find(',') != beast::string_view::npos)
            return refuse(400, "more than one Content-Length");
        if (message.count(http::field::transfer_encoding) > 0) {
            const std::string coding = lower(view(message[http::field::transfer_encoding]));
            // Unless chunked comes last, the body's end cannot be found: "gzip" and "chunked,
            // gzip" get 400. "gzip, chunked" has a clear end but a coding that is not undone here,
            // so it gets 501.
            if (coding.size() < 7 || coding.compare(coding.size() - 7, 7, "chunked") != 0)
                return refuse(400, "a Transfer-Encoding that does not end in chunked");
            if (message.count(http::field::transfer_encoding) > 1 || coding != "chunked")
                return refuse(501, "no transfer coding but chunked is taken");
        }
        bool continue_first = false;
        if (message.count(http::field::expect) > 0) {
            if (!same_letters(view(message[http::field::expect]), "100-continue"))
                return refuse(417, "the only expectation met is 100-continue");
            // An HTTP/1.0 client does not know interim answers, so its expectation is passed over
            // and the body simply read.
            continue_first = message.version() == 11;
        }
        std::string why;
        // The target is copied into strings of its own, which dispatch() needs after the message
        // has been moved out of the parser.
        target_ = read_target(view(message.target()), why);
        if (!target_) return refuse(400, why);

        // True when there is no body to come; then no 100 Continue is sent either.
        if (parser_->is_done()) return dispatch();
        if (!continue_first) return read_body();
        static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // The text is static because the write outlives this call, and the 1 leaves off the
        // terminating zero. The request timeout still runs: if it fires here, the write fails and
        // the connection closes without a 408.
        asio::async_write(stream_, asio::buffer(go_on, sizeof go_on - 1),
                          [self = self()](error_code failed, std::size_t) {
                              if (failed) return self->close_now();
                              self->read_body();
                          });
    }

    void read_body()
    {
        // No timer is armed here: the one from read_header() goes on, so header and body share a
        // single request timeout.
        http::async_read(stream_, buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
            if (!ec) return self->dispatch();
            if (const auto why = self->failure(ec)) return self->refuse(why->first, why->second);
            self->close_now();
        });
    }

    // The request, read whole: to its route.
    void dispatch()
    {
        disarm();
        phase_ = Phase::serving;
        waiting(false);
        auto message = parser_->release();
        keep_alive_ = message.keep_alive();
        // HEAD is handed to the GET route as a GET. The handler does the same work, and the body
        // is left out when the answer is written.
        head_ = message.method() == http::verb::head;
        version_ = message.version();

        Request request;
        request.method = head_ ? "GET" : std::string(message.method_string());
        request.path = target_->path;
        // The parameters can be moved out, but the segments must stay in target_ for the matching
        // below.
        request.params = std::move(target_->params);
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        error_code ec;
        // If the client has just gone, this gives an error and the default endpoint instead of
        // throwing, and the request goes on with that as its peer.
        const tcp::endpoint peer = socket_of(stream_).remote_endpoint(ec);
        request.peer = tools::endpoint_text({peer.address().to_string(), peer.port()});
        // A new flag for each request: a handler still busy with an earlier one keeps that one's
        // flag and is not misled by what happens to this.
        auto gone = std::make_shared<std::atomic<bool>>(false);
        gone_ = gone;
        request.gone = gone;

        const Route* chosen = nullptr;
        std::vector<std::string> allowed;
        // The first route that fits both path and method wins, so the order in which routes are
        // added counts. Routes that fit the path alone are remembered, to tell a 405 with its
        // Allow field from a 404.
        for (const Route& route : routes_) {
            const auto matched = route.match(target_->segments);
            if (!matched) continue;
            if (route.method == request.method) {
                chosen = &route;
                request.matches = {request.path};
                request.matches.insert(request.matches.end(), matched->begin(), matched->end());
                break;
            }
            allowed.push_back(route.method);
            if (route.method == "GET") allowed.push_back("HEAD");
        }
        if (chosen == nullptr) {
            if (allowed.empty()) return respond(error_response(404, "nothing at " + request.path));
            Response refusal = error_response(405, "the method " + request.method + " is not one of " + join(allowed));
            refusal.set_header("Allow", join(allowed));
            return respond(std::move(refusal));
        }
        auto state = std::make_shared<Reply::State>();
        state->connection = weak_from_this();
        // Counted up before use, so the first request on a connection is 1.
        state->serial = ++serial_;
        chosen->handler(request, Reply(state));
        // A handler that answered before it returned, as those added with get() do, has its answer
        // already posted to this strand and needs neither a timeout nor a watch.
        if (phase_ != Phase::serving || state->answered) return;
        arm(limits().answer_timeout);
        watch_for_hang_up();
    }

    static std::string join(const std::vector<std::string>& methods)
    {
        std::string text;
        for (const std::string& m : methods) text += (text.empty() ? "" : ", ") + m;
        return text;
    }

    // While a handler works on its answer, a client that closes its connection is gone,
    // and so is whatever it asked for that has not started.
    void watch_for_hang_up()
    {
        // Waits until the socket is readable without taking anything from it. Closing by the
        // client makes it readable too, and the peek below tells the two apart.
        socket_of(stream_).async_wait(tcp::socket::wait_read, [self = self()](error_code ec) {
            if (ec || self->phase_ != Phase::serving) return;
            char byte = 0;
            // The byte is only looked at: the next request, or the TLS layer, must still find it.
            // A result of 0 means that the client has closed its side.
            const ssize_t n = ::recv(socket_of(self->stream_).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;  // the next request, sent ahead: the client is still there
            // Nothing was there after all, so the watch starts again. After waiting bytes it does
            // not, because the socket would stay readable and the watch would spin.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return self->watch_for_hang_up();
            self->went_away();
            self->close_now();
        });
    }

    void respond(Response answer)
    {
        disarm();
        cancel_socket();  // the watch for a hang-up
        // Set before the write begins: the cancelled watch and any second answer find the phase
        // changed and do nothing.
        phase_ = Phase::writing;
        if (answer.stream) return respond_streamed(std::move(answer));
        // The message is a member because the write goes on after this call returns.
        response_ = {};
        start_head(response_, answer);
        // Taken from the body even when it is then left out: HEAD on a page of 1200 bytes answers
        // with Content-Length 1200 and sends none of them.
        response_.content_length(answer.body.size());
        if (!head_) response_.body() = std::move(answer.body);
        response_.keep_alive(keep_alive_ && !closing_);  // not when displaced meanwhile
        arm(limits().request_timeout);  // a client that does not read its answer
        http::async_write(stream_, response_, [self = self()](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            if (!self->keep_alive_ || self->closing_) return self->finish();
            self->wait_for_request();
        });
    }

    // What every answer's header holds, whole or streamed.
    template <typename Head>
    void start_head(Head& head, const Response& answer) const
    {
        // An HTTP/1.0 request is answered in its own version; any other gets 1.1.
        head.version(version_ == 10 ? 10 : 11);
        head.result(static_cast<unsigned>(answer.status));
        head.set(http::field::date, http_date(std::chrono::system_clock::now()));
        if (!answer.content_type.empty()) head.set(http::field::content_type, answer.content_type);
        head.set("X-Content-Type-Options", "nosniff");
        // insert() adds where set() would replace, so an answer may hold several fields of one
        // name.
        for (const auto& [name, value] : answer.headers) head.insert(name, value);
    }

    // The header, then the body's pieces as the answer makes them, each one made once the
    // one before has gone out: an answer never waits whole in memory, nor for a slow client.
    void respond_streamed(Response answer)
    {
        stream_head_ = {};
        start_head(stream_head_, answer);
        if (version_ == 10)
            keep_alive_ = false;  // the body ends where the connection does
        else
            stream_head_.chunked(true);
        stream_head_.keep_alive(keep_alive_ && !closing_);
        pieces_ = std::move(answer.stream);
        // The serializer refers to the header rather than copying it, so stream_head_ must stay as
        // it is until the header has been written.
        serializer_.emplace(stream_head_);
        arm(limits().request_timeout);  // a client that does not read its answer
        http::async_write_header(stream_, *serializer_, [self = self()](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            if (self->head_) return self->streamed();
            self->write_piece();
        });
    }

    void write_piece()
    {
        // The string is reused for each piece. Both writes below send straight from it, so it may
        // not be touched again until the write has ended.
        piece_.clear();
        const Response::Piece next = pieces_(piece_);
        // The header has gone out, so no error status can be sent any more. Closing without the
        // last chunk shows an HTTP/1.1 client that the body was cut short.
        if (next == Response::Piece::broken) return close_now();
        const bool last = next == Response::Piece::last;
        // An empty chunk would end the body: an empty piece is no chunk.
        if (piece_.empty() && !last) return asio::post(timer_.get_executor(), [self = self()] { self->write_piece(); });
        // Armed again for each piece, so the timeout bounds how long one piece may take to go out,
        // not the whole answer.
        arm(limits().request_timeout);
        // What follows each piece: the next one, or after the last the zero-length chunk that ends
        // an HTTP/1.1 body. In HTTP/1.0 closing the connection ends it.
        auto written = [self = self(), last](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            if (!last) return self->write_piece();
            if (self->version_ == 10) return self->streamed();
            asio::async_write(self->stream_, http::make_chunk_last(), [self](error_code failed, std::size_t) {
                if (failed) return self->close_now();
                self->streamed();
            });
        };
        // HTTP/1.0 knows no chunks and gets the bytes bare. In HTTP/1.1 an empty last piece is not
        // written at all; its follow-up is called directly and sends the ending chunk.
        if (version_ == 10)
            asio::async_write(stream_, asio::buffer(piece_), std::move(written));
        else if (piece_.empty())
            written(error_code(), 0);
        else
            asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)), std::move(written));
    }

    // A streamed answer has gone out whole.
    void streamed()
    {
        // Lets go of whatever the answer's function holds, rather than keeping it through the idle
        // wait for the next request.
        pieces_ = nullptr;
        serializer_.reset();
        if (!keep_alive_ || closing_) return finish();
        wait_for_request();
    }

    // A request refused before it was read whole: answered, and the connection closed,
    // since what follows in it cannot be told from a request of its own.
    void refuse(int status, const std::string& why)
    {
        // These three may still have the values of the connection's previous request, and the
        // refused one may not have been read far enough to set them. With head_ left true, for
        // instance, the error would go out without its text.
        keep_alive_ = false;
        head_ = false;
        version_ = 11;
        phase_ = Phase::serving;
        waiting(false);
        respond(error_response(status, why));
    }

    // Closes after the client has read the answer: no more is sent, and what it still
    // sends is read and dropped for a moment.
    void finish()
    {
        phase_ = Phase::closing;
        closing_ = true;
        // From here on the connection is the first choice when another needs a place.
        finishing_now();
        arm(std::chrono::duration_cast<std::chrono::milliseconds>(closing_time));
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            error_code ignored;
            // Tells the client that the answer is complete while the receiving side stays open.
            stream_.shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        } else {
            // TLS has its own goodbye: this sends it and waits for the client's. Whatever comes of
            // it, the socket is then closed, at the latest by the timer armed above.
            stream_.async_shutdown([self = self()](error_code) { self->close_now(); });
        }
    }

    void drain()
    {
        // Goes on until the client closes or the closing time runs out. What is read is
        // overwritten and not looked at.
        stream_.async_read_some(asio::buffer(discard_), [self = self()](error_code ec, std::size_t) {
            if (ec) return self->close_now();
            self->drain();
        });
    }

    void close_now()
    {
        // May run more than once, since closing aborts pending operations and their callbacks come
        // back here with an error. Only the first call can find the phase serving and tell the
        // handler that its client is gone.
        if (phase_ == Phase::serving) went_away();
        phase_ = Phase::closing;
        closing_ = true;
        disarm();
        error_code ignored;
        socket_of(stream_).close(ignored);
        // Set after the descriptor has been given back, so that admit() does not count a place as
        // free too early.
        closed_ = true;
    }

    const HttpLimits& limits_;
    const std::vector<Route>& routes_;
    Stream stream_;
    asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Target> target_;
    http::response<http::string_body> response_;
    // A streamed answer's header, and its body's pieces, the latest in piece_.
    http::response<http::empty_body> stream_head_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    Response::Stream pieces_;
    std::string piece_;
    std::array<char, 512> discard_{};
    Phase phase_ = Phase::idle;
    bool timed_out_ = false;
    bool keep_alive_ = false;
    bool head_ = false;
    unsigned version_ = 11;
    std::uint64_t serial_ = 0;
    std::shared_ptr<std::atomic<bool>> gone_;
};

// A short answer written on a socket that gets no session: every place is taken.
void turn_away(tcp::socket& socket)
{
    const Response answer = error_response(503, "too many connections");
    const std::string text = "HTTP/1.1 503 Service Unavailable\r\nDate: " +
                             http_date(std::chrono::system_clock::now()) +
                             "\r\nContent-Type: " + answer.content_type +
                             "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                             "\r\nConnection: close\r\n\r\n" + answer.body;
    error_code ignored;
    // This runs in the accept loop, which must not wait for a slow client. What the send buffer
    // does not take at once is lost.
    socket.non_blocking(true, ignored);
    asio::write(socket, asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

void HttpServer::Impl::accept()
{
    // Each socket gets a strand of its own, so the callbacks of one connection do not overlap
    // although several threads run them.
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
        // Closed for the stop: no failure to tell of.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors (or memory) for now: a pause, not a busy loop.
            if (!accept_failing) log("http: cannot accept a connection: " + ec.message());
            // Kept until an accept succeeds, so a long shortage is logged once and not at every
            // retry.
            accept_failing = true;
            pause.expires_after(accept_pause);
            // Also called when the pause is cancelled for a stop. The next accept then fails on
            // the closed acceptor, and the loop ends there.
            pause.async_wait([this](error_code) { accept(); });
            return;
        }
        accept_failing = false;
        admit(std::move(socket));
        // The next accept starts after this socket has been dealt with, so two calls of admit() do
        // not count places at the same time.
        accept();
    });
}

// Gives the new connection a place: its own, or, at a limit, that of a connection (of the
// same client, at the client's limit) that has been answered and is closing, else of the
// one that has waited longest for its request's bytes. A client's own idle or slow
// connections are what it loses first. A connection counts until its socket is closed:
// the limits bound the descriptors the connections hold, and the lines need the rest.
void HttpServer::Impl::admit(tcp::socket socket)
{
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    // The address without the port: all connections from one address share one client's limit.
    const std::string client = peer.address().to_string();
    ++accepted;
    // Holding the connection here keeps it alive from the choice under the lock until it is
    // displaced after the lock is released.
    std::shared_ptr<Connection> victim;
    bool full = false;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        std::size_t total = 0;
        std::size_t own = 0;
        std::shared_ptr<Connection> oldest;
        std::shared_ptr<Connection> oldest_own;
        // Whether c should go before the best found so far. A finishing connection beats a waiting
        // one whatever the times: one finishing since 10 goes before one waiting since 5.
        const auto before = [](const Connection& c, const std::shared_ptr<Connection>& than) {
            if (!than) return true;
            if (c.finishing() != than->finishing()) return c.finishing();
            return c.waiting_since() < than->waiting_since();
        };
        // Counts the places taken and drops the entries of dead sessions on the way; nothing else
        // shortens the list.
        for (auto it = open.begin(); it != open.end();) {
            auto c = it->lock();
            if (!c) {
                it = open.erase(it);
                continue;
            }
            ++it;
            if (!c->holds_descriptor()) continue;
            ++total;
            const bool same = c->client() == client;
            own += same;
            if (!c->displaceable()) continue;
            if (before(*c, oldest)) oldest = c;
            if (same && before(*c, oldest_own)) oldest_own = c;
        }
        // The client's own limit is looked at first. With 100 places and 10 per client, a client
        // that holds 10 gives up one of its own, even if 50 are free. If all ten are being served
        // it is refused, and nobody else's connection is touched.
        if (own >= limits.connections_per_client) {
            victim = oldest_own;
            full = true;
        } else if (total >= limits.connections) {
            victim = oldest;
            full = true;
        }
    }
    if (full && !victim) {
        ++refused;
        if (tls) {
            // The client expects a TLS handshake and could not read a plain answer, so the socket
            // is just closed.
            socket.close(ec);
        } else {
            turn_away(socket);
        }
        return;
    }
    if (victim) {
        ++displaced;
        // The close is only posted, so for a moment the old and the new connection may both hold a
        // descriptor.
        victim->displace();
    }
    if (tls) {
        open_session<Session<ssl::stream<tcp::socket>>>(client, std::move(socket), *tls);
    } else {
        open_session<Session<tcp::socket>>(client, std::move(socket));
    }
}

template <typename SessionType, typename... Stream>
void HttpServer::Impl::open_session(std::string client, Stream&&... stream)
{
    auto session = std::make_shared<SessionType>(limits, routes, std::move(client),
                                                 std::forward<Stream>(stream)...);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Listed before it starts, so that the next admit() counts it and stop() can find it. The
        // list's pointer is weak: after this function returns, the session is held by the
        // operations that start() began.
        open.push_back(session);
    }
    session->start();
}

HttpServer::HttpServer(HttpLimits limits, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>(limits))
{
    if (!tls) return;
    impl_->tls.emplace(ssl::context::tls_server);
    ssl::context& context = *impl_->tls;
    // Leaves TLS 1.2 and later.
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    error_code ec;
    context.use_certificate_chain_file(tls->cert_file, ec);
    if (ec) throw std::runtime_error("tls.cert_file: " + tls->cert_file + ": " + ec.message());
    context.use_private_key_file(tls->key_file, ssl::context::pem, ec);
    // A key that belongs to another certificate may show as an error while loading or only in the
    // check afterwards; both end in the same message. The certificate has to be loaded first, as
    // there is nothing to compare the key with otherwise.
    if (ec == error_code(ERR_PACK(ERR_LIB_X509, 0, X509_R_KEY_VALUES_MISMATCH), asio::error::get_ssl_category()) ||
        (!ec && SSL_CTX_check_private_key(context.native_handle()) != 1))
        throw std::runtime_error("tls.key_file: " + tls->key_file + " is not the key of " + tls->cert_file);
    if (ec) throw std::runtime_error("tls.key_file: " + tls->key_file + ": " + ec.message());
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Answer answer)
{
    // Wraps a function that fills in its answer before it returns. It runs on a worker thread, so
    // a slow one keeps that thread from all other connections.
    impl_->routes.push_back({"GET", pattern_segments(pattern), [answer](const Request& request, Reply reply) {
                                 Response response;
                                 answer(request, response);
                                 reply(std::move(response));
                             }});
}

void HttpServer::post(const std::string& pattern, Handler handler)
{
    // Such a handler may keep its Reply and answer later from any thread, as long as it does so
    // within the answer timeout.
    impl_->routes.push_back({"POST", pattern_segments(pattern), std::move(handler)});
}

int HttpServer::listen(const std::string& host, int port)
{
    error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) throw std::runtime_error(host + ": " + (ec ? ec.message() : "no address"));
    // Only the first address found is used: a name that stands for both an IPv6 and an IPv4
    // address is served on one of them.
    const tcp::endpoint at = found.begin()->endpoint();
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(at.protocol(), ec);
    // Each step runs only if those before it went well, so ec still holds the first failure at the
    // end. Reusing the address lets a restarted server bind while old connections linger in the
    // system.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error(ec.message());
    // The port really bound, which differs from the one asked for when that was 0.
    return acceptor.local_endpoint().port();
}

void HttpServer::start()
{
    if (!impl_->workers.empty()) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
    for (int i = 0; i < threads; ++i)
        impl_->workers.emplace_back([impl = impl_.get()] {
            // Keeps run() from returning whenever there happens to be nothing to do.
            auto work = asio::make_work_guard(impl->io);
            impl->io.run();
        });
}

void HttpServer::stop()
{
    // Must not be called from a handler on a worker thread, which would then join itself. The
    // server cannot serve again afterwards, since the stopped io is not restarted.
    if (impl_->workers.empty()) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->pause.cancel();
    });
    {
        const std::lock_guard<std::mutex> lock(impl_->mutex);
        // shut() only posts, so no session code runs while the mutex is held.
        for (const auto& weak : impl_->open)
            if (auto c = weak.lock()) c->shut();
    }
    // Makes run() return in spite of the work guards and without waiting for queued callbacks. The
    // joins wait for those already running, so no worker uses Impl once this function is done.
    impl_->io.stop();
    for (std::thread& worker : impl_->workers) worker.join();
    impl_->workers.clear();
}

HttpServer::Stats HttpServer::stats() const
{
    Stats stats;
    {
        const std::lock_guard<std::mutex> lock(impl_->mutex);
        // Leaves out connections that are closing, so the number can be lower than the one admit()
        // holds against the limits.
        for (const auto& weak : impl_->open)
            if (auto c = weak.lock(); c && !c->closing()) ++stats.open;
    }
    stats.accepted = impl_->accepted;
    stats.displaced = impl_->displaced;
    stats.refused = impl_->refused;
    return stats;
}

}  // namespace gateway

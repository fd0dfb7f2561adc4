#include "http/session.h"

#include <poll.h>


#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "parsers.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// What one read asks the socket for.
constexpr std::size_t read_chunk = 4096;
// How often a client watched past what it may send ahead is looked at.
constexpr auto hang_up_look = std::chrono::milliseconds(50);

}  // namespace

template <typename Stream>
void Session<Stream>::wait_for_request()
{
    phase_ = Phase::idle;
    waiting(true);
    timed_out_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.request_line_bytes + limits_.header_bytes));
    parser_->body_limit(limits_.body_bytes);
    if (buffer_.size() > 0) return read_header();  // the next request came with the last
    arm(limits_.idle_timeout);
    stream().async_read_some(buffer_.prepare(read_chunk), [self = self()](error_code ec, std::size_t n) {
        if (ec) return self->close_now();
        self->buffer_.commit(n);
        self->read_header();
    });
}

// From the request's first byte, the request timeout runs.
template <typename Stream>
void Session<Stream>::read_header()
{
    phase_ = Phase::request;
    arm(limits_.request_timeout);
    http::async_read_header(stream(), buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
        self->on_header(ec);
    });
}

template <typename Stream>
void Session<Stream>::on_header(error_code ec)
{
    if (ec) return failed(ec);
    const auto& message = parser_->get();
    if (const auto refusal = refusal_of_head(message, limits_)) return refuse(*refusal);
    const bool continue_first = message.count(http::field::expect) > 0 && message.version() == 11;
    std::string why;
    target_ = read_target(std::string_view(message.target().data(), message.target().size()), why);
    if (!target_) return refuse({400, why});

    if (parser_->is_done()) return dispatch();
    if (!continue_first) return read_body();
    static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream(), asio::buffer(go_on, sizeof go_on - 1), [self = self()](error_code failed, std::size_t) {
        if (failed) return self->close_now();
        self->read_body();
    });
}

template <typename Stream>
void Session<Stream>::read_body()
{
    http::async_read(stream(), buffer_, *parser_, [self = self()](error_code ec, std::size_t) {
        if (ec) return self->failed(ec);
        self->dispatch();
    });
}

// A read that failed: refused, or closed when the client is gone.
template <typename Stream>
void Session<Stream>::failed(error_code ec)
{
    const auto data = buffer_.cdata();
    const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
    if (const auto refusal = refusal_of_read(ec, timed_out_, buffered, limits_)) return refuse(*refusal);
    close_now();
}

// The request, read whole: to its route.
template <typename Stream>
void Session<Stream>::dispatch()
{
    disarm();
    phase_ = Phase::serving;
    waiting(false);
    auto message = parser_->release();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();

    Request request;
    request.method = head_ ? "GET" : std::string(message.method_string());
    request.path = target_->path;
    request.params = std::move(target_->params);
    for (const auto& field : message)
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    error_code ec;
    const tcp::endpoint peer = socket().remote_endpoint(ec);
    request.peer = tools::endpoint_text({peer.address().to_string(), peer.port()});
    request.client = client();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    gone_ = gone;
    request.gone = gone;

    RouteTable::Routed routed = serving_.routes.route(request.method, request.path, target_->segments);
    if (routed.handler == nullptr) return respond(std::move(routed.refusal));
    request.matches = {request.path};
    request.matches.insert(request.matches.end(), routed.matched.begin(), routed.matched.end());
    auto state = std::make_shared<Reply::State>();
    state->connection = weak_from_this();
    state->serial = ++serial_;
    if (routed.making == RouteTable::Making::aside) {
        auto make = [handler = routed.handler, request = std::move(request), reply = Reply(state)] {
            if (!*request.gone) (*handler)(request, reply);
        };
        if (!serving_.workers.post(std::move(make))) {
            Response busy = error_response(503, "the gateway is busy: too many answers wait to be made");
            busy.set_header("Retry-After", "1");
            return respond(std::move(busy));
        }
    } else {
        (*routed.handler)(request, Reply(state));
    }
    if (phase_ != Phase::serving || state->answered) return;
    arm(limits_.answer_timeout);
    watch_for_hang_up();
}

// While its answer is made, the client is watched: what it sends is read ahead and kept
// for its next request, and a FIN, a reset, a TLS close_notify or a failed read mean it has
// gone, whatever came before them, and so has whatever it asked for that has not started.
template <typename Stream>
void Session<Stream>::watch_for_hang_up()
{
    if (buffer_.size() >= limits_.request_line_bytes + limits_.header_bytes + limits_.body_bytes)
        return watch_past_read_ahead();
    watching_ = true;
    stream().async_read_some(buffer_.prepare(read_chunk), [self = self()](error_code ec, std::size_t n) {
        self->watching_ = false;
        self->buffer_.commit(n);
        if (self->phase_ == Phase::serving) {
            if (!ec) return self->watch_for_hang_up();
            self->went_away();
            return self->close_now();
        }
        // Answered meanwhile: a client that has gone since gets no more than that answer.
        if (ec && ec != asio::error::operation_aborted) self->keep_alive_ = false;
        if (std::exchange(self->carry_on_after_watch_, false)) self->carry_on();
    });
}

// A whole request's worth read ahead: the rest waits in the socket, and the socket alone
// tells whether the peer has closed or reset behind it (a close_notify there is seen once
// the bytes before it are read).
template <typename Stream>
void Session<Stream>::watch_past_read_ahead()
{
    hang_up_timer_.expires_after(hang_up_look);
    hang_up_timer_.async_wait([self = self()](error_code ec) {
        if (ec || self->phase_ != Phase::serving) return;
        pollfd look{self->socket().native_handle(), POLLRDHUP, 0};
        if (::poll(&look, 1, 0) == 1 && (look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            self->went_away();
            return self->close_now();
        }
        self->watch_past_read_ahead();
    });
}

// session.cpp instantiates the class and the members it defines; of this file's members
// it calls wait_for_request alone, and the rest are made here as that one calls them.
template void Session<tcp::socket>::wait_for_request();
template void Session<asio::ssl::stream<tcp::socket>>::wait_for_request();

}  // namespace gateway

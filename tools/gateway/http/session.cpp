#include "http/session.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/protective_fields.h"
#include "time_text.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How long a connection being closed may take to hand over its last answer and read what
// the client still sends: closing with unread bytes would reset the connection, and the
// client could lose the answer.
constexpr auto closing_time = std::chrono::seconds(1);

}  // namespace

template <typename Stream>
void Session<Stream>::start()
{
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (tls) {
        phase_ = Phase::idle;
        arm(limits_.handshake_timeout);
        read_hello();
    } else {
        wait_for_request();
    }
}

template <typename Stream>
void Session<Stream>::shut()
{
    asio::post(timer_.get_executor(), [self = self()] { self->close_now(); });
}

template <typename Stream>
void Session<Stream>::deliver(std::uint64_t serial, Response response)
{
    asio::post(timer_.get_executor(), [self = self(), serial, r = std::move(response)]() mutable {
        if (serial == self->serial_ && self->phase_ == Phase::serving) self->respond(std::move(r));
    });
}

template <typename Stream>
void Session<Stream>::on_timer()
{
    switch (phase_) {
    case Phase::request:
        // The read ends aborted, and answers 408.
        timed_out_ = true;
        cancel_socket();
        break;
    case Phase::serving:
        went_away();
        respond(late_answer(limits_));
        break;
    case Phase::idle:
    case Phase::writing:
    case Phase::closing:
        close_now();
        break;
    }
}

template <typename Stream>
void Session<Stream>::respond(Response answer)
{
    disarm();
    cancel_socket();  // the watch for a hang-up
    phase_ = Phase::writing;
    if (answer.stream) return respond_streamed(std::move(answer));
    response_ = {};
    start_head(response_, answer);
    response_.content_length(answer.body.size());
    if (!head_) response_.body() = std::move(answer.body);
    response_.keep_alive(keep_alive_ && !closing_);  // not when displaced meanwhile
    arm(limits_.request_timeout);  // a client that does not read its answer
    http::async_write(stream(), response_, [self = self()](error_code ec, std::size_t) {
        if (ec) return self->close_now();
        self->carry_on();
    });
}

// What every answer's header holds, whole or streamed.
template <typename Stream>
void Session<Stream>::start_head(http::response_header<>& head, const Response& answer) const
{
    head.version(version_ == 10 ? 10 : 11);
    head.result(static_cast<unsigned>(answer.status));
    head.set(http::field::date, tools::http_date(std::chrono::system_clock::now()));
    if (!answer.content_type.empty()) head.set(http::field::content_type, answer.content_type);
    std::vector<std::pair<std::string, std::string>> fields = answer.headers;
    add_protective_fields(fields, tls);
    for (const auto& [name, value] : fields) head.insert(name, value);
}

// The header, then the body's pieces as the answer makes them, each one made once the
// one before has gone out: an answer never waits whole in memory, nor for a slow client.
template <typename Stream>
void Session<Stream>::respond_streamed(Response answer)
{
    stream_head_ = {};
    start_head(stream_head_, answer);
    if (version_ == 10)
        keep_alive_ = false;  // the body ends where the connection does
    else
        stream_head_.chunked(true);
    stream_head_.keep_alive(keep_alive_ && !closing_);
    pieces_ = std::make_shared<Response::Stream>(std::move(answer.stream));
    serializer_.emplace(stream_head_);
    arm(limits_.request_timeout);  // a client that does not read its answer
    http::async_write_header(stream(), *serializer_, [self = self()](error_code ec, std::size_t) {
        if (ec) return self->close_now();
        if (self->head_) return self->streamed();
        self->write_piece();
    });
}

// Each piece is made by a worker (it may read files), and written once it is back.
template <typename Stream>
void Session<Stream>::write_piece()
{
    auto make = [self = self(), pieces = pieces_] {
        std::string piece;
        const Response::Piece next = (*pieces)(piece);
        asio::post(self->timer_.get_executor(), [self, piece = std::move(piece), next]() mutable {
            self->piece_ = std::move(piece);
            self->piece_made(next);
        });
    };
    if (!serving_.workers.post(std::move(make))) close_now();
}

template <typename Stream>
void Session<Stream>::piece_made(Response::Piece next)
{
    if (phase_ != Phase::writing) return;  // closed meanwhile
    if (next == Response::Piece::broken) return close_now();
    const bool last = next == Response::Piece::last;
    // An empty chunk would end the body: an empty piece is no chunk.
    if (piece_.empty() && !last) return write_piece();
    arm(limits_.request_timeout);
    auto written = [self = self(), last](error_code ec, std::size_t) {
        if (ec) return self->close_now();
        if (!last) return self->write_piece();
        if (self->version_ == 10) return self->streamed();
        asio::async_write(self->stream(), http::make_chunk_last(), [self](error_code failed, std::size_t) {
            if (failed) return self->close_now();
            self->streamed();
        });
    };
    if (version_ == 10)
        asio::async_write(stream(), asio::buffer(piece_), std::move(written));
    else if (piece_.empty())
        written(error_code(), 0);
    else
        asio::async_write(stream(), http::make_chunk(asio::buffer(piece_)), std::move(written));
}

// A streamed answer has gone out whole.
template <typename Stream>
void Session<Stream>::streamed()
{
    pieces_.reset();
    piece_ = {};
    serializer_.reset();
    carry_on();
}

// After an answer: the next request, or the end, once the watch's read has come back (a
// read of its own would meet the watch's, and the bytes it read are the next request's).
template <typename Stream>
void Session<Stream>::carry_on()
{
    if (watching_) {
        carry_on_after_watch_ = true;
        return;
    }
    if (!keep_alive_ || closing_) return finish();
    wait_for_request();
}

// A request refused before it was read whole: answered, and the connection closed,
// since what follows in it cannot be told from a request of its own.
template <typename Stream>
void Session<Stream>::refuse(const Refusal& refusal)
{
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    phase_ = Phase::serving;
    waiting(false);
    respond(error_response(refusal.status, refusal.why));
}

// Closes after the client has read the answer: no more is sent, and what it still
// sends is read and dropped for a moment.
template <typename Stream>
void Session<Stream>::finish()
{
    phase_ = Phase::closing;
    closing_ = true;
    finishing_now();
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(closing_time));
    if constexpr (tls) {
        stream().async_shutdown([self = self()](error_code) { self->close_now(); });
    } else {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        drain();
    }
}

template <typename Stream>
void Session<Stream>::drain()
{
    socket_.async_read_some(asio::buffer(discard_), [self = self()](error_code ec, std::size_t) {
        if (ec) return self->close_now();
        self->drain();
    });
}

template <typename Stream>
void Session<Stream>::close_soon()
{
    asio::post(timer_.get_executor(), [self = self()] {
        if (self->phase_ == Phase::idle || self->phase_ == Phase::request || self->phase_ == Phase::closing)
            self->close_now();
    });
}

template <typename Stream>
void Session<Stream>::close_now()
{
    if (phase_ == Phase::serving) went_away();
    phase_ = Phase::closing;
    closing_ = true;
    disarm();
    hang_up_timer_.cancel();
    error_code ignored;
    socket().close(ignored);
    closed_ = true;
    // A history answer's place, a handshake's: given back now, not when the last handler
    // of the connection has run.
    pieces_.reset();
    handshake_.reset();
}

// Every member defined here, for both kinds of stream (the reading half and the TLS start
// make their own).
template class Session<tcp::socket>;
template class Session<ssl::stream<tcp::socket>>;

std::shared_ptr<Connection> make_session(const Serving& serving, std::string client, tcp::socket socket)
{
    if (serving.tls != nullptr)
        return std::make_shared<Session<ssl::stream<tcp::socket>>>(serving, std::move(client), std::move(socket));
    return std::make_shared<Session<tcp::socket>>(serving, std::move(client), std::move(socket));
}

}  // namespace gateway

#pragma once
// One connection served: its requests read under the limits, each handed to its route
// (made at once, or by the answer workers), the answers written in turn, whole or
// streamed, the client watched for hanging up while its answer is made, and the
// connection closed gently. In three parts: session.cpp its life (the start, the timer,
// closing) and its answers, session_reading.cpp the reading of each request up to its
// handler and the watch while it is answered, session_tls.cpp a TLS connection's hello
// and handshake.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/answer_workers.h"
#include "http/connection.h"
#include "http/refusals.h"
#include "http/routes.h"
#include "http/settings.h"
#include "http/slots.h"
#include "http/target.h"

namespace gateway {

// What every session of a server shares, each outliving them all.
struct Serving {
    const HttpLimits& limits;
    const RouteTable& routes;
    AnswerWorkers& workers;
    boost::asio::ssl::context* tls;  // null: plain HTTP
    Slots& handshakes;               // TLS handshakes at once
};

// A session on `socket`, over TLS when `serving` has a context; it starts serving on
// start().
std::shared_ptr<Connection> make_session(const Serving& serving, std::string client,
                                         boost::asio::ip::tcp::socket socket);

// Requests read and answered in turn, on the connection's own strand. `Stream` is a
// tcp::socket, or an ssl::stream over one, made once the client's hello has come whole.
template <typename Stream>
class Session final : public Connection {
public:
    static constexpr bool tls = !std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

    Session(const Serving& serving, std::string client, boost::asio::ip::tcp::socket socket)
        : Connection(std::move(client)),
          serving_(serving),
          limits_(serving.limits),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          hang_up_timer_(socket_.get_executor())
    {
    }

    void start() override;
    void shut() override;
    void deliver(std::uint64_t serial, Response response) override;

private:
    using error_code = boost::system::error_code;
    enum class Phase { idle, request, serving, writing, closing };

    std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
    boost::asio::ip::tcp::socket& socket()
    {
        if constexpr (tls)
            return tls_ ? tls_->next_layer() : socket_;
        else
            return socket_;
    }
    // What requests are read from and answers written to.
    Stream& stream()
    {
        if constexpr (tls)
            return *tls_;
        else
            return socket_;
    }

    // One timer for whatever the connection waits for; a later arm() supersedes it.
    void arm(std::chrono::milliseconds after)
    {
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
    void on_timer();
    void cancel_socket()
    {
        error_code ignored;
        socket().cancel(ignored);
        hang_up_timer_.cancel();
    }
    void went_away()
    {
        if (gone_) *gone_ = true;
    }

    // A TLS connection's start (session_tls.cpp).
    void read_hello();
    void shake_hands();

    // Reading (session_reading.cpp).
    void wait_for_request();
    void read_header();
    void on_header(error_code ec);
    void read_body();
    void failed(error_code ec);
    void dispatch();
    void watch_for_hang_up();
    void watch_past_read_ahead();

    // Answering and closing (session.cpp).
    void respond(Response answer);
    void start_head(boost::beast::http::response_header<>& head, const Response& answer) const;
    void respond_streamed(Response answer);
    void write_piece();
    void piece_made(Response::Piece next);
    void streamed();
    void carry_on();
    void refuse(const Refusal& refusal);
    void finish();
    void drain();
    void close_soon() override;
    void close_now();

    const Serving& serving_;
    const HttpLimits& limits_;
    boost::asio::ip::tcp::socket socket_;  // moved into tls_ once the hello has come
    std::optional<Stream> tls_;            // a TLS connection's, from its handshake on
    boost::asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    boost::asio::steady_timer hang_up_timer_;  // the watch past what may be read ahead
    std::shared_ptr<Slots::Slot> handshake_;   // a TLS connection's place, while it shakes hands
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<RequestTarget> target_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    // A streamed answer's header, and its body's pieces, the latest in piece_.
    boost::beast::http::response<boost::beast::http::empty_body> stream_head_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> serializer_;
    std::shared_ptr<Response::Stream> pieces_;  // shared with the worker making a piece
    std::string piece_;
    std::array<char, 512> discard_{};
    Phase phase_ = Phase::idle;
    bool timed_out_ = false;
    bool keep_alive_ = false;
    bool head_ = false;
    // The watch's read is out: the next read, or the end, waits for it to come back.
    bool watching_ = false;
    bool carry_on_after_watch_ = false;
    unsigned version_ = 11;
    std::uint64_t serial_ = 0;
    std::shared_ptr<std::atomic<bool>> gone_;
};

}  // namespace gateway

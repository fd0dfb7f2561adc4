#pragma once
// One connection served: its requests read under the limits, each handed to its route,
// the answers written in turn, whole or streamed, the client watched for hanging up while
// a handler works, and the connection closed gently. In two halves: session.cpp its life
// (the start and TLS handshake, the timer, closing) and its answers, session_reading.cpp
// the reading of each request up to its handler.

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
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/connection.h"
#include "http/refusals.h"
#include "http/routes.h"
#include "http/settings.h"
#include "http/target.h"

namespace gateway {

// A session on `socket`, over TLS when `tls` is given, served under `limits` by `routes`
// (each outliving it); it starts serving on start().
std::shared_ptr<Connection> make_session(const HttpLimits& limits, const RouteTable& routes, std::string client,
                                         boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);

// Requests read and answered in turn, on the connection's own strand. `Stream` is a
// tcp::socket, or an ssl::stream over one.
template <typename Stream>
class Session final : public Connection {
public:
    template <typename... Args>
    Session(const HttpLimits& limits, const RouteTable& routes, std::string client, Args&&... stream)
        : Connection(std::move(client)),
          limits_(limits),
          routes_(routes),
          stream_(std::forward<Args>(stream)...),
          timer_(socket().get_executor())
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
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>)
            return stream_;
        else
            return stream_.next_layer();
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
    }
    void went_away()
    {
        if (gone_) *gone_ = true;
    }

    // Reading (session_reading.cpp).
    void wait_for_request();
    void read_header();
    void on_header(error_code ec);
    void read_body();
    void failed(error_code ec);
    void dispatch();
    void watch_for_hang_up();

    // Answering and closing (session.cpp).
    void respond(Response answer);
    void start_head(boost::beast::http::response_header<>& head, const Response& answer) const;
    void respond_streamed(Response answer);
    void write_piece();
    void streamed();
    void refuse(const Refusal& refusal);
    void finish();
    void drain();
    void close_soon() override;
    void close_now();

    const HttpLimits& limits_;
    const RouteTable& routes_;
    Stream stream_;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<RequestTarget> target_;
    boost::beast::http::response<boost::beast::http::string_body> response_;
    // A streamed answer's header, and its body's pieces, the latest in piece_.
    boost::beast::http::response<boost::beast::http::empty_body> stream_head_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::empty_body>> serializer_;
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

}  // namespace gateway

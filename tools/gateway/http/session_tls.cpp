#include "http/session.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A TLS record: its type (22, a handshake message), the version (2 bytes), the length of
// what follows (2 bytes, big-endian), and that many bytes.
constexpr std::size_t record_header = 5;
constexpr unsigned char handshake_record = 22;
constexpr std::size_t longest_record = 16384 + 2048;
constexpr std::size_t read_chunk = 4096;
// How soon a hello that found every handshake place taken asks again.
constexpr auto handshake_wait = std::chrono::milliseconds(20);

}  // namespace

// The client's first record, its hello, read whole as a plain connection reads a request
// before any TLS state is made for it: a client that sends half a hello and waits holds
// no more than a plain connection that sends half a request.
template <typename Stream>
void Session<Stream>::read_hello()
{
    const auto data = buffer_.cdata();
    const auto* bytes = static_cast<const unsigned char*>(data.data());
    if (data.size() >= 1 && bytes[0] != handshake_record) return close_now();  // no TLS
    if (data.size() >= record_header) {
        const std::size_t length = static_cast<std::size_t>(bytes[3]) << 8 | bytes[4];
        if (length > longest_record) return close_now();
        if (data.size() >= record_header + length) return shake_hands();
    }
    socket_.async_read_some(buffer_.prepare(read_chunk), [self = self()](error_code ec, std::size_t n) {
        if (ec) return self->close_now();
        self->buffer_.commit(n);
        self->read_hello();
    });
}

// The handshake, from the hello read, once one of the handshake places is free: they
// bound the TLS state that clients stalling half-way through can hold; the handshake
// timeout bounds for how long.
template <typename Stream>
void Session<Stream>::shake_hands()
{
    handshake_ = serving_.handshakes.take("");
    if (!handshake_) {
        hang_up_timer_.expires_after(handshake_wait);
        hang_up_timer_.async_wait([self = self()](error_code ec) {
            if (!ec && self->phase_ == Phase::idle) self->shake_hands();
        });
        return;
    }
    tls_.emplace(std::move(socket_), *serving_.tls);
    tls_->async_handshake(ssl::stream_base::server, buffer_.data(), [self = self()](error_code ec, std::size_t) {
        self->handshake_.reset();
        if (ec) return self->close_now();
        // The hello was the engine's to read, whole.
        self->buffer_.consume(self->buffer_.size());
        self->wait_for_request();
    });
}

template void Session<ssl::stream<tcp::socket>>::read_hello();

}  // namespace gateway

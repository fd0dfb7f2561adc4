#include "http/server.h"

#include <malloc.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "http/admission.h"
#include "http/answer_workers.h"
#include "http/protective_fields.h"
#include "http/session.h"
#include "http/slots.h"
#include "log.h"
#include "time_text.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// After an accept that failed for want of descriptors, before the next.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// How often the server looks whether connections have closed, to hand their memory back,
// and how many must have: half of the most open since the last time, and this many.
constexpr auto trim_look = std::chrono::seconds(1);
constexpr std::size_t trim_after_closed = 64;

// Mozilla's "intermediate" configuration (version 5.7), without its DHE suites: TLS 1.3, and
// TLS 1.2 with ECDHE and AEAD ciphers alone, in the server's order.
const char tls12_ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char tls13_suites[] = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
const char tls_groups[] = "X25519:prime256v1:secp384r1";
// Sessions kept for resumption: a flood of handshakes holds no more than these.
constexpr long tls_session_cache = 256;

// TLS as above with the certificate chain and its key; throws std::runtime_error, naming
// the file, when either cannot be used.
void set_up_tls(ssl::context& context, const TlsFiles& tls)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                        ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    if (SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1 || SSL_CTX_set_ciphersuites(native, tls13_suites) != 1 ||
        SSL_CTX_set1_groups_list(native, tls_groups) != 1)
        throw std::runtime_error("this OpenSSL lacks the ciphers of Mozilla's intermediate configuration");
    // A connection's read and write buffers freed whenever they are empty.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_sess_set_cache_size(native, tls_session_cache);
    error_code ec;
    context.use_certificate_chain_file(tls.cert_file, ec);
    if (ec) throw std::runtime_error("tls.cert_file: " + tls.cert_file + ": " + ec.message());
    context.use_private_key_file(tls.key_file, ssl::context::pem, ec);
    if (ec == error_code(ERR_PACK(ERR_LIB_X509, 0, X509_R_KEY_VALUES_MISMATCH), asio::error::get_ssl_category()) ||
        (!ec && SSL_CTX_check_private_key(context.native_handle()) != 1))
        throw std::runtime_error("tls.key_file: " + tls.key_file + " is not the key of " + tls.cert_file);
    if (ec) throw std::runtime_error("tls.key_file: " + tls.key_file + ": " + ec.message());
}

// A short answer written on a socket that gets no session: every place is taken.
void turn_away(tcp::socket& socket)
{
    Response answer = error_response(503, "too many connections");
    add_protective_fields(answer.headers, false);
    std::string fields;
    for (const auto& [name, value] : answer.headers) fields += "\r\n" + name + ": " + value;
    const std::string text = "HTTP/1.1 503 Service Unavailable\r\nDate: " +
                             tools::http_date(std::chrono::system_clock::now()) +
                             "\r\nContent-Type: " + answer.content_type +
                             "\r\nContent-Length: " + std::to_string(answer.body.size()) + fields +
                             "\r\nConnection: close\r\n\r\n" + answer.body;
    error_code ignored;
    socket.non_blocking(true, ignored);
    asio::write(socket, asio::buffer(text), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

}  // namespace

struct HttpServer::Impl {
    explicit Impl(HttpLimits l) : limits(l) {}

    void accept();
    void admit(tcp::socket socket);
    void trim_now_and_then();
    void make_socket_states();

    const HttpLimits limits;
    asio::io_context io{threads};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    asio::steady_timer trim{io};
    RouteTable routes;
    std::vector<std::thread> workers;
    // One job at most for each connection: its answer, or its body's next piece.
    AnswerWorkers answer_workers{answer_threads, limits.connections + 8};
    Slots handshakes{limits.handshakes, limits.handshakes};
    std::optional<Serving> serving;
    Admission admission{limits};
    bool accept_failing = false;  // the acceptor's strand only
    std::size_t most_open_since_trim = 0;  // the trim timer's only
};

void HttpServer::Impl::accept()
{
    acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
        // Closed for the stop: no failure to tell of.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors (or memory) for now: a pause, not a busy loop.
            if (!accept_failing) log("http: cannot accept a connection: " + ec.message());
            accept_failing = true;
            pause.expires_after(accept_pause);
            pause.async_wait([this](error_code) { accept(); });
            return;
        }
        accept_failing = false;
        admit(std::move(socket));
        accept();
    });
}

void HttpServer::Impl::admit(tcp::socket socket)
{
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return;
    const std::string client = peer.address().to_string();
    if (!admission.admit(client)) {
        if (tls) {
            socket.close(ec);
        } else {
            turn_away(socket);
        }
        return;
    }
    auto session = make_session(*serving, client, std::move(socket));
    admission.add(session);
    session->start();
}

// Memory the connections freed goes back to the system once a flood of them has ebbed:
// the allocator would keep it, and the gateway would hold the flood's peak for good. Not
// while they come and go: a trim costs every thread that allocates meanwhile.
void HttpServer::Impl::trim_now_and_then()
{
    trim.expires_after(trim_look);
    trim.async_wait([this](error_code ec) {
        if (ec) return;
        const std::size_t open = admission.open();
        most_open_since_trim = std::max(most_open_since_trim, open);
        if (most_open_since_trim - open >= trim_after_closed && open <= most_open_since_trim / 2) {
            answer_workers.post([] { ::malloc_trim(0); });
            most_open_since_trim = open;
        }
        trim_now_and_then();
    });
}

// Asio keeps a state for every socket it has served and never frees one, taking the
// next socket's from those kept: made now for as many connections as may be open, they lie
// together, and a flood of connections, which would otherwise leave one among the memory
// of each, cannot pin what its connections freed.
void HttpServer::Impl::make_socket_states()
{
    std::vector<tcp::socket> sockets;
    for (std::size_t i = 0; i < limits.connections; ++i) {
        error_code ec;
        sockets.emplace_back(io).open(tcp::v4(), ec);
        if (ec) break;  // out of descriptors: as many as there were
    }
}

HttpServer::HttpServer(HttpLimits limits, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>(limits))
{
    if (tls) set_up_tls(impl_->tls.emplace(ssl::context::tls_server), *tls);
    impl_->serving.emplace(Serving{impl_->limits, impl_->routes, impl_->answer_workers,
                                   impl_->tls ? &*impl_->tls : nullptr, impl_->handshakes});
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Answer answer, RouteTable::Making making)
{
    impl_->routes.get(pattern, std::move(answer), making);
}

void HttpServer::post(const std::string& pattern, Handler handler) { impl_->routes.post(pattern, std::move(handler)); }

int HttpServer::listen(const std::string& host, int port)
{
    error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
    if (ec || found.empty()) throw std::runtime_error(host + ": " + (ec ? ec.message() : "no address"));
    const tcp::endpoint at = found.begin()->endpoint();
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error(ec.message());
    impl_->make_socket_states();
    return acceptor.local_endpoint().port();
}

void HttpServer::start()
{
    if (!impl_->workers.empty()) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        impl->accept();
        impl->trim_now_and_then();
    });
    for (int i = 0; i < threads; ++i)
        impl_->workers.emplace_back([impl = impl_.get()] {
            auto work = asio::make_work_guard(impl->io);
            impl->io.run();
        });
}

void HttpServer::stop()
{
    if (impl_->workers.empty()) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->pause.cancel();
        impl->trim.cancel();
    });
    impl_->admission.shut_all();
    impl_->io.stop();
    for (std::thread& worker : impl_->workers) worker.join();
    impl_->workers.clear();
    impl_->answer_workers.stop();
}

HttpServer::Stats HttpServer::stats() const
{
    Stats stats;
    stats.open = impl_->admission.open();
    stats.accepted = impl_->admission.accepted();
    stats.displaced = impl_->admission.displaced();
    stats.refused = impl_->admission.refused();
    return stats;
}

const HttpLimits& HttpServer::limits() const { return impl_->limits; }

}  // namespace gateway

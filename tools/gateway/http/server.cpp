#include "http/server.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "http/admission.h"
#include "http/session.h"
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

// TLS 1.2 and later with the certificate chain and its key; throws std::runtime_error,
// naming the file, when either cannot be used.
void set_up_tls(ssl::context& context, const TlsFiles& tls)
{
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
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
    const Response answer = error_response(503, "too many connections");
    const std::string text = "HTTP/1.1 503 Service Unavailable\r\nDate: " +
                             tools::http_date(std::chrono::system_clock::now()) +
                             "\r\nContent-Type: " + answer.content_type +
                             "\r\nContent-Length: " + std::to_string(answer.body.size()) +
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

    const HttpLimits limits;
    asio::io_context io{threads};
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{io};
    asio::steady_timer pause{io};
    RouteTable routes;
    std::vector<std::thread> workers;
    Admission admission{limits};
    bool accept_failing = false;  // the acceptor's strand only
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
    auto session = make_session(limits, routes, client, std::move(socket), tls ? &*tls : nullptr);
    admission.add(session);
    session->start();
}

HttpServer::HttpServer(HttpLimits limits, std::optional<TlsFiles> tls) : impl_(std::make_unique<Impl>(limits))
{
    if (!tls) return;
    set_up_tls(impl_->tls.emplace(ssl::context::tls_server), *tls);
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::get(const std::string& pattern, Answer answer) { impl_->routes.get(pattern, std::move(answer)); }

void HttpServer::post(const std::string& pattern, Handler handler, RouteTable::Refused refused)
{
    impl_->routes.post(pattern, std::move(handler), std::move(refused));
}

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
    return acceptor.local_endpoint().port();
}

void HttpServer::start()
{
    if (!impl_->workers.empty()) return;
    asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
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
    });
    impl_->admission.shut_all();
    impl_->io.stop();
    for (std::thread& worker : impl_->workers) worker.join();
    impl_->workers.clear();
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

}  // namespace gateway

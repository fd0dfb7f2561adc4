#pragma once
// A TLS client at the socket, over OpenSSL, for the tests: the bytes of a request sent as
// given, and the connection ended in each of the ways a client can end one (a close_notify,
// a FIN, a reset), apart or together.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "subprocess/helpers.h"

namespace testing_support {

// How a client leaves its connection, at the socket.
inline void send_fin(int fd) { ::shutdown(fd, SHUT_WR); }
inline void send_reset(int fd)
{
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::shutdown(fd, SHUT_RDWR);
}

// The first record a TLS client sends, its ClientHello, as OpenSSL makes it.
inline std::string client_hello()
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_connect(ssl);  // sends the hello, then wants the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    std::string hello(data, static_cast<std::size_t>(size));
    SSL_free(ssl);
    SSL_CTX_free(context);
    return hello;
}

// One TLS connection to a loopback port, through its handshake (the server's certificate
// is not checked: these tests are about the connection, not whom it reaches).
class TlsClient {
public:
    explicit TlsClient(int port) : context_(SSL_CTX_new(TLS_client_method()))
    {
        fd_ = subprocess::connect_from("127.0.0.1", port);
        if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("no TLS handshake with port " + std::to_string(port));
    }
    ~TlsClient()
    {
        SSL_free(ssl_);
        SSL_CTX_free(context_);
        ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    void send(const std::string& bytes)
    {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            throw std::runtime_error("the server no longer takes bytes");
    }
    // What comes next; empty once the server has closed, or when nothing came within
    // `within`.
    std::string read_some(std::chrono::milliseconds within = std::chrono::milliseconds(5000))
    {
        const timeval wait{static_cast<time_t>(within.count() / 1000),
                           static_cast<suseconds_t>(within.count() % 1000 * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        char bytes[16384];
        const int n = SSL_read(ssl_, bytes, sizeof bytes);
        return n > 0 ? std::string(bytes, static_cast<std::size_t>(n)) : std::string();
    }
    // A close_notify, the connection left open.
    void close_notify() { SSL_shutdown(ssl_); }
    int fd() const { return fd_; }

private:
    SSL_CTX* context_;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace testing_support

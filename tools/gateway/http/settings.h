#pragma once
// What the HTTP server is set up with: the limits it holds every client to, and the
// certificate that makes it HTTPS.

#include <chrono>
#include <cstddef>
#include <string>

namespace gateway {

// What the server takes from a client; each is a setting of the "http" section.
struct HttpLimits {
    std::size_t request_line_bytes = 8192;  // longer: 414
    std::size_t field_bytes = 8192;         // one header field, name and value: 431
    std::size_t header_bytes = 32768;       // the whole header section: 431
    std::size_t header_fields = 100;        // 431
    std::size_t body_bytes = 4096;          // 413
    // From a request's first byte to its last: 408 and closed after.
    std::chrono::milliseconds request_timeout{10000};
    // How long a connection waits for a request's first byte (a new one, or kept alive).
    std::chrono::milliseconds idle_timeout{10000};
    // A handler that has not answered by then is answered 504 for it.
    std::chrono::milliseconds answer_timeout{30000};
    // Connections open at once, and from one client address, each counted until its socket
    // is closed. Beyond either, the new one takes the place of one answered and closing,
    // else of the one that has waited longest for its request's bytes. The bound per client
    // leaves a proxy or a load tester all its kept-alive connections (doors_bench).
    std::size_t connections = 512;
    std::size_t connections_per_client = 64;
    // History answers being made or sent at once, in all and to one client address: each
    // holds its files open and a piece of its body for as long as its client takes to read
    // it. Beyond either, 503 with Retry-After.
    std::size_t history_answers = 32;
    std::size_t history_answers_per_client = 4;
    // From a TLS connection's accept to the end of its handshake: closed after.
    std::chrono::milliseconds handshake_timeout{5000};
    // TLS handshakes at once, each from a hello come whole; a hello beyond them waits for
    // one to end, holding nothing but its bytes.
    std::size_t handshakes = 32;
};

// A certificate chain and its key, PEM files: HTTPS, and nothing but.
struct TlsFiles {
    std::string cert_file;
    std::string key_file;
};

}  // namespace gateway

#pragma once
// What the server refuses to serve, and the answer that says why: a request whose head
// breaks the framing (RFC 9112) or a limit, a read that failed, an answer that took too
// long. Each knows nothing of the connection.

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.h"
#include "http/settings.h"

namespace gateway {

struct Refusal {
    int status;
    std::string why;
};

// The first rule the head breaks, in this order: the version (505), the target's length
// (414), each field's length and their number and size (431), one Host for HTTP/1.1
// (400), one Content-Length, a Transfer-Encoding ending in chunked (400) and nothing but
// chunked (501), no expectation but 100-continue (417). Nothing when it breaks none.
std::optional<Refusal> refusal_of_head(const boost::beast::http::request_header<>& head, const HttpLimits& limits);

// A read of a request that failed: its refusal (408 past the request timeout, 413, 414,
// 431 past a limit, 400 when malformed), or nothing when the client is gone (the
// connection closed or reset, or the request cut off half-way). `buffered`: what the
// connection had read of the request.
std::optional<Refusal> refusal_of_read(boost::system::error_code ec, bool timed_out, std::string_view buffered,
                                       const HttpLimits& limits);

// The answer to a request whose handler did not answer within the answer timeout: 504.
Response late_answer(const HttpLimits& limits);

}  // namespace gateway

#include "http/refusals.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "time_text.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

}  // namespace

std::optional<Refusal> refusal_of_head(const http::request_header<>& head, const HttpLimits& limits)
{
    if (head.version() != 11 && head.version() != 10) return Refusal{505, "only HTTP/1.1 and HTTP/1.0 are served"};
    if (head.target().size() > limits.request_line_bytes)
        return Refusal{414, "the request target is longer than " + std::to_string(limits.request_line_bytes) +
                                " bytes"};
    std::size_t fields = 0;
    std::size_t header_bytes = 0;
    for (const auto& field : head) {
        const std::size_t size = field.name_string().size() + field.value().size();
        if (size > limits.field_bytes)
            return Refusal{431, "the field " + std::string(field.name_string()) + " is longer than " +
                                    std::to_string(limits.field_bytes) + " bytes"};
        header_bytes += size + 4;  // ": " and the line's end
        ++fields;
    }
    if (fields > limits.header_fields)
        return Refusal{431, "more than " + std::to_string(limits.header_fields) + " header fields"};
    if (header_bytes > limits.header_bytes)
        return Refusal{431, "the header section is longer than " + std::to_string(limits.header_bytes) + " bytes"};
    const std::size_t hosts = head.count(http::field::host);
    if (head.version() == 11 ? hosts != 1 : hosts > 1)
        return Refusal{400, "an HTTP/1.1 request needs exactly one Host field, not " + std::to_string(hosts)};
    if (head.count(http::field::content_length) > 1 ||
        head[http::field::content_length].find(',') != beast::string_view::npos)
        return Refusal{400, "more than one Content-Length"};
    if (head.count(http::field::transfer_encoding) > 0) {
        const std::string coding = lower(view(head[http::field::transfer_encoding]));
        if (coding.size() < 7 || coding.compare(coding.size() - 7, 7, "chunked") != 0)
            return Refusal{400, "a Transfer-Encoding that does not end in chunked"};
        if (head.count(http::field::transfer_encoding) > 1 || coding != "chunked")
            return Refusal{501, "no transfer coding but chunked is taken"};
    }
    if (head.count(http::field::expect) > 0 && !same_letters(view(head[http::field::expect]), "100-continue"))
        return Refusal{417, "the only expectation met is 100-continue"};
    return std::nullopt;
}

std::optional<Refusal> refusal_of_read(boost::system::error_code ec, bool timed_out, std::string_view buffered,
                                       const HttpLimits& limits)
{
    if (timed_out)
        return Refusal{408, "the request took longer than " + tools::seconds_text(limits.request_timeout) + " to arrive"};
    if (ec == http::error::body_limit)
        return Refusal{413, "the body is longer than " + std::to_string(limits.body_bytes) + " bytes"};
    if (ec == http::error::header_limit) {
        // A request line that never ended within its limit, or a header section too long.
        const std::string_view seen = buffered.substr(0, limits.request_line_bytes + 2);
        if (seen.find("\r\n") == std::string_view::npos && seen.find('\n') == std::string_view::npos)
            return Refusal{414, "the request line is longer than " + std::to_string(limits.request_line_bytes) +
                                    " bytes"};
        return Refusal{431, "the header section is longer than " + std::to_string(limits.header_bytes) + " bytes"};
    }
    // The connection's own failures (closed, reset), and a client that hung up half-way.
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message)
        return std::nullopt;
    return Refusal{400, "the request is malformed: " + ec.message()};
}

Response late_answer(const HttpLimits& limits)
{
    return error_response(504, "no answer within " + tools::seconds_text(limits.answer_timeout));
}

}  // namespace gateway

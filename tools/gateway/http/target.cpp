#include "http/target.h"

#include <algorithm>
#include <cctype>

#include "http/message.h"

namespace gateway {
namespace {

// %XX decoded; '+' as a space where `plus_is_space` (a query). Nothing when an escape is
// malformed or the text holds a control byte, escaped or not.
std::optional<std::string> decoded(std::string_view text, bool plus_is_space)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
                return std::nullopt;
            c = static_cast<unsigned char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::optional<RequestTarget> read_target(std::string_view target, std::string& why)
{
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && same_letters(target.substr(0, scheme.size()), scheme)) {
            const std::size_t path = target.find('/', scheme.size());
            target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
            break;
        }
    }
    if (target.empty() || target.front() != '/') {
        why = "the request target must be a path";
        return std::nullopt;
    }
    if (target.find('#') != std::string_view::npos) {
        why = "the request target may not hold a fragment";
        return std::nullopt;
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    RequestTarget read;
    for (std::size_t from = 1;;) {
        const std::size_t slash = path.find('/', from);
        const auto segment = decoded(path.substr(from, slash - from), false);
        if (!segment) {
            why = "the path holds a control character or a malformed %-escape";
            return std::nullopt;
        }
        read.path += "/" + *segment;
        read.segments.push_back(*segment);
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    if (question == std::string_view::npos) return read;
    const std::string_view query = target.substr(question + 1);
    for (std::size_t from = 0; from <= query.size();) {
        const std::size_t amp = std::min(query.find('&', from), query.size());
        const std::string_view pair = query.substr(from, amp - from);
        if (!pair.empty()) {
            const std::size_t eq = pair.find('=');
            const auto name = decoded(pair.substr(0, eq), true);
            const auto value = decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
            if (!name || !value) {
                why = "the query holds a control character or a malformed %-escape";
                return std::nullopt;
            }
            read.params[*name] = *value;
        }
        from = amp + 1;
    }
    return read;
}

}  // namespace gateway

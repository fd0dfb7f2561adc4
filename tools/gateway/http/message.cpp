#include "http/message.h"

#include <cctype>

#include "json_io.h"

namespace gateway {

std::string Request::header(const std::string& name) const
{
    for (const auto& [field, value] : headers)
        if (same_letters(field, name)) return value;
    return {};
}

std::size_t Request::header_count(const std::string& name) const
{
    std::size_t count = 0;
    for (const auto& field : headers) count += same_letters(field.first, name);
    return count;
}

Response error_response(int status, const std::string& text)
{
    Json::Value body;
    body["error"] = text;
    Response response;
    response.status = status;
    response.set_content(json_text(body), json_type);
    return response;
}

bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace gateway

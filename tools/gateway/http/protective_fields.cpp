#include "http/protective_fields.h"

#include <algorithm>

#include "http/message.h"

namespace gateway {
namespace {

const std::pair<const char*, const char*> every_answer[] = {
    {"X-Content-Type-Options", "nosniff"},
    // The page's scripts, styles and data are its own files and the API: nothing inline,
    // nothing from elsewhere, and no other site may frame its buttons.
    {"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'"},
    {"Referrer-Policy", "no-referrer"},
    // The units' data, the metrics and every refusal are of the moment, and may be a
    // token holder's.
    {"Cache-Control", "no-store"},
};

// Two years, as Mozilla's guidelines advise.
const std::pair<const char*, const char*> over_https = {"Strict-Transport-Security", "max-age=63072000"};

void add(std::vector<std::pair<std::string, std::string>>& fields, const std::pair<const char*, const char*>& field)
{
    const bool set = std::any_of(fields.begin(), fields.end(),
                                 [&field](const auto& given) { return same_letters(given.first, field.first); });
    if (!set) fields.emplace_back(field.first, field.second);
}

}  // namespace

void add_protective_fields(std::vector<std::pair<std::string, std::string>>& fields, bool https)
{
    for (const auto& field : every_answer) add(fields, field);
    if (https) add(fields, over_https);
}

}  // namespace gateway

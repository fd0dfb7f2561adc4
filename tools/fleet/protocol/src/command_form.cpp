#include "fleet/command_form.h"

#include <random>

#include "parsers.h"
#include "time_text.h"

namespace fleet {

std::vector<Header> command_headers(const Command& c)
{
    return {{header::message_id, c.id},
            {header::command_id, c.id},
            {header::command, c.what},
            {header::expires, tools::utc_text_ms(c.expires)},
            {header::identity, c.identity},
            {header::time, tools::utc_text_ms(c.asked)}};
}

std::optional<Command> read_command(const Names& names, std::string_view subject, const HeaderLookup& lookup,
                                    std::string payload, std::string& error)
{
    const auto place = names.read_command(subject);
    if (!place) {
        error = "no command's subject";
        return std::nullopt;
    }
    Command c;
    c.site = place->first;
    c.unit = place->second;
    c.payload = std::move(payload);
    for (const auto& [name, out] : {std::pair{header::command_id, &c.id}, std::pair{header::command, &c.what},
                                    std::pair{header::identity, &c.identity}}) {
        const std::optional<std::string> value = lookup(name);
        if (!value || !tools::usable_name(*value)) {
            error = std::string(name) + (value ? " " + tools::name_rule() : " is missing");
            return std::nullopt;
        }
        *out = *value;
    }
    for (const auto& [name, out] : {std::pair{header::expires, &c.expires}, std::pair{header::time, &c.asked}}) {
        const std::optional<std::string> value = lookup(name);
        const auto time = value ? read_time(*value) : std::nullopt;
        if (!time) {
            error = std::string(name) + (value ? " must be a UTC time such as 2027-01-04T10:00:00.123Z" : " is missing");
            return std::nullopt;
        }
        *out = *time;
    }
    return c;
}

std::string new_command_id()
{
    std::random_device source;
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = source();
        for (int d = 0; d < 8; ++d, word >>= 4) id += digits[word & 0xF];
    }
    return id;
}

}  // namespace fleet

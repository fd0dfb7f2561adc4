#include "parsers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

namespace tools {
namespace {

bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

template <typename Int>
Parsed<Int> narrowed(const Parsed<long long>& parsed)
{
    if (!parsed) return Parsed<Int>::broken(parsed.rule);
    return Parsed<Int>::good(static_cast<Int>(*parsed.value));
}

// What the form takes, for a text that is none of it.
std::string form_rule(const EndpointForm& form)
{
    if (form.default_host != nullptr && form.default_port) return "must be HOST, PORT or HOST:PORT";
    if (form.default_host != nullptr) return "must be PORT or HOST:PORT";
    if (form.default_port) return "must be HOST or HOST:PORT";
    return "must be HOST:PORT";
}

// A host name or address as a resolver takes it: no spaces or control characters.
bool usable_host(const std::string& host)
{
    return std::all_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) > ' ' && c != 127;
    });
}

}  // namespace

std::string Range::rule() const
{
    return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

namespace {

// A whole number of `Duration`'s units.
template <typename Duration>
Parsed<Duration> duration(const std::string& text, Range range)
{
    const Parsed<long long> number = parse_whole(text, range);
    if (!number) return Parsed<Duration>::broken(number.rule);
    return Parsed<Duration>::good(Duration(*number.value));
}

}  // namespace

Parsed<long long> parse_whole(const std::string& text, Range range)
{
    // strtoll would take leading white space and a '+'.
    const bool starts_well = !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) ||
                                               (text[0] == '-' && text.size() > 1));
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const long long value = starts_well ? std::strtoll(text.c_str(), &end, hex ? 16 : 10) : 0;
    if (!starts_well || *end != '\0' || errno == ERANGE || !range.contains(value))
        return Parsed<long long>::broken(range.rule());
    return Parsed<long long>::good(value);
}

Parsed<int> parse_baud(const std::string& text) { return narrowed<int>(parse_whole(text, baud_range)); }

Parsed<int> parse_data_bits(const std::string& text)
{
    return narrowed<int>(parse_whole(text, data_bits_range));
}

Parsed<int> parse_stop_bits(const std::string& text)
{
    return narrowed<int>(parse_whole(text, stop_bits_range));
}

Parsed<char> parse_parity(const std::string& text)
{
    if (text != "N" && text != "E" && text != "O") return Parsed<char>::broken("must be N, E or O");
    return Parsed<char>::good(text[0]);
}

Parsed<int> parse_slave(const std::string& text, Range range)
{
    return narrowed<int>(parse_whole(text, range));
}

Parsed<std::chrono::milliseconds> parse_milliseconds(const std::string& text, Range range)
{
    return duration<std::chrono::milliseconds>(text, range);
}

Parsed<int> parse_retries(const std::string& text)
{
    return narrowed<int>(parse_whole(text, retries_range));
}

Parsed<int> parse_offline_after(const std::string& text)
{
    return narrowed<int>(parse_whole(text, offline_after_range));
}

Parsed<std::chrono::seconds> parse_offline_retry(const std::string& text)
{
    return duration<std::chrono::seconds>(text, offline_retry_s_range);
}

Parsed<std::chrono::microseconds> parse_rts_delay(const std::string& text)
{
    return duration<std::chrono::microseconds>(text, rts_delay_us_range);
}

Parsed<modbus_line::Rs485::Mode> parse_rs485_mode(const std::string& text)
{
    std::string names;
    for (const modbus_line::Rs485ModeName& m : modbus_line::rs485_modes) {
        if (text == m.name) return Parsed<modbus_line::Rs485::Mode>::good(m.mode);
        names += (names.empty() ? "" : " or ") + std::string(m.name);
    }
    return Parsed<modbus_line::Rs485::Mode>::broken("must be " + names);
}

Parsed<std::vector<int>> parse_address_list(const std::string& text, Range range)
{
    using Result = Parsed<std::vector<int>>;
    const std::string not_a_list = "\"" + text + "\" is not a list of addresses such as 1,2,5 or 1-4";
    std::string fault;
    // An address of the list; 0 digits or too many are no address.
    auto number = [&](const std::string& part) -> std::optional<int> {
        if (!all_digits(part) || part.size() > 3) {
            fault = not_a_list;
            return std::nullopt;
        }
        const int value = std::stoi(part);
        if (!range.contains(value)) {
            fault = "address " + part + " is not from " + std::to_string(range.low) + " to " +
                    std::to_string(range.high);
            return std::nullopt;
        }
        return value;
    };
    std::vector<int> addresses;
    std::set<int> seen;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        const std::optional<int> first = number(item.substr(0, dash));
        if (!first) return Result::broken(fault);
        const std::optional<int> last = dash == std::string::npos ? first : number(item.substr(dash + 1));
        if (!last) return Result::broken(fault);
        if (*last < *first) return Result::broken("the range " + item + " runs backwards");
        for (int a = *first; a <= *last; ++a) {
            if (!seen.insert(a).second)
                return Result::broken("address " + std::to_string(a) + " is given twice");
            addresses.push_back(a);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return Result::good(std::move(addresses));
}

Parsed<Endpoint> parse_endpoint(const std::string& text, const EndpointForm& form)
{
    using Result = Parsed<Endpoint>;
    std::string host;
    std::optional<std::string> port;
    if (!text.empty() && text[0] == '[') {  // [IPv6] or [IPv6]:PORT
        const std::size_t close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':'))
            return Result::broken(form_rule(form));
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) port = text.substr(close + 2);
    } else if (const std::size_t colon = text.find(':'); colon == std::string::npos) {
        if (form.default_host != nullptr && all_digits(text))
            port = text;
        else
            host = text;
    } else if (colon == text.rfind(':')) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;  // an IPv6 address without a port
    }
    if (host.empty() && form.default_host != nullptr) host = form.default_host;
    if (host.empty() || !usable_host(host)) return Result::broken(form_rule(form));
    Endpoint endpoint{host, 0};
    if (port) {
        const Parsed<long long> number = parse_whole(*port, form.ports);
        if (!number) return Result::broken("PORT " + number.rule);
        endpoint.port = static_cast<int>(*number.value);
    } else if (form.default_port) {
        endpoint.port = *form.default_port;
    } else {
        return Result::broken(form_rule(form));
    }
    return Result::good(std::move(endpoint));
}

std::string endpoint_text(const Endpoint& endpoint)
{
    return modbus_line::host_port_text(endpoint.host, endpoint.port);
}

std::string name_rule()
{
    return "must be 1 to " + std::to_string(longest_name) + " letters, digits, '-' or '_'";
}

bool usable_name(const std::string& name)
{
    return !name.empty() && name.size() <= longest_name && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

Parsed<std::string> parse_name(const std::string& text)
{
    if (!usable_name(text)) return Parsed<std::string>::broken(name_rule());
    return Parsed<std::string>::good(text);
}

}  // namespace tools

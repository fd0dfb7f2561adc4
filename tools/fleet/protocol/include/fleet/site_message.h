#pragma once
// A site's message by the contract (contract.h): the headers a site gives it, and the
// reading of one at the centre, every header and the payload checked at the boundary.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/contract.h"

namespace fleet {

using Header = std::pair<std::string, std::string>;

// What a site says of a message beside its payload.
struct SiteHeaders {
    std::uint64_t seq = 0;      // from 1
    std::uint64_t dropped = 0;  // the site's dropped messages in all
    std::chrono::system_clock::time_point time{};
    std::string time_text;   // as Hr31vnt-Time writes it
    std::string command_id;  // a result's, when it answers a command of the centre's
};

// The headers of a site's message about `address`: its id, number, dropped count and time
// (and the command it answers).
std::vector<Header> site_headers(const Address& address, const SiteHeaders& headers);

// The value of a message's header `name`; nothing when it has none.
using HeaderLookup = std::function<std::optional<std::string>(const char* name)>;

// A site's headers as `lookup` finds them; nothing, with the reason in `error`, when one
// is missing or malformed.
std::optional<SiteHeaders> read_site_headers(const HeaderLookup& lookup, std::string& error);

// Whether `payload` is what a message of `kind` carries: a state the document with
// "time" (the headers' time) first, an alarm ON or OFF, availability online or offline, a
// result a JSON object. A state is not read whole: a document is some 5 KB, and the
// centre takes what it shows from the alarm and availability messages. The reason in
// `error` when not.
bool payload_fits(Kind kind, std::string_view payload, const SiteHeaders& headers, std::string& error);

// A whole number of at most 19 digits and nothing else; nothing for any other text.
std::optional<std::uint64_t> read_count(std::string_view text);
// A time as Hr31vnt-Time writes it (tools::utc_text_ms) and nothing else.
std::optional<std::chrono::system_clock::time_point> read_time(std::string_view text);

}  // namespace fleet

#pragma once
// A request's target read into its decoded path and query, knowing nothing of the
// connection it came on.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct RequestTarget {
    std::string path;                   // decoded
    std::vector<std::string> segments;  // decoded, one for each '/'
    std::map<std::string, std::string> params;  // the query's, decoded; the last one given wins
};

// The request target in origin form ("/a/b?x=1") or absolute form ("http://host/a/b"),
// each path segment and query parameter decoded; nothing, with the reason in `why`, when
// it is no path, holds a fragment, or a part of it cannot be decoded.
std::optional<RequestTarget> read_target(std::string_view target, std::string& why);

}  // namespace gateway

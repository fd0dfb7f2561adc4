/*
 * Splits a command-line option into the units it applies to and its value, and refuses units that
 * are not served.
 */
#include "unit_scope.h"

#include <algorithm>

#include "cli.h"

namespace sim {
namespace {

std::vector<int> served_units(const std::string& list, const std::vector<int>& served,
                              const std::string& option)
{
    const std::vector<int> units = tools::list_or_usage(tools::parse_address_list(list), option);
    // The first address outside the served list ends the parse with a usage error, so callers
    // never receive a partly valid list.
    for (const int unit : units)
        if (std::find(served.begin(), served.end(), unit) == served.end())
            throw tools::UsageError(option + ": address " + std::to_string(unit) +
                                    " is not served (--slaves)");
    return units;
}

}  // namespace

std::pair<std::vector<int>, std::string> split_scope(const std::string& value,
                                                     const std::vector<int>& served,
                                                     const std::string& option)
{
    const std::size_t colon = value.find(':');
    const std::string prefix = value.substr(0, colon);
    // Only a non-empty prefix of digits, commas and dashes is a scope: "1,3-4:x" is split, while
    // "name:3" and ":3" go whole to every served unit. The split is at the first colon, so the
    // value may contain more.
    if (colon == std::string::npos || prefix.empty() ||
        prefix.find_first_not_of("0123456789,-") != std::string::npos)
        return {served, value};
    return {served_units(prefix, served, option), value.substr(colon + 1)};
}

std::vector<int> flag_scope(const std::string* units, const std::vector<int>& served,
                            const std::string& option)
{
    // Null means the flag came without a list; an empty string is still handed to the parser.
    if (units == nullptr) return served;
    return served_units(*units, served, option);
}

}  // namespace sim

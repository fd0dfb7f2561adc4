#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// A list of slave addresses as a command line gives it: numbers and ranges joined by
// commas, "1,2,5" or "1-4,9". Each address from `low` to `high`, none twice; the order
// given is kept. Throws std::invalid_argument saying what is wrong.
inline std::vector<int> parse_address_list(const std::string& text, int low = 1, int high = 247)
{
    auto number = [&](const std::string& part) {
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("\"" + text + "\" is not a list of addresses such as 1,2,5 or 1-4");
        const int value = std::stoi(part);
        if (value < low || value > high)
            throw std::invalid_argument("address " + part + " is not from " + std::to_string(low) +
                                        " to " + std::to_string(high));
        return value;
    };
    std::vector<int> addresses;
    std::set<int> seen;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const std::size_t dash = item.find('-');
        const int first = number(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : number(item.substr(dash + 1));
        if (last < first) throw std::invalid_argument("the range " + item + " runs backwards");
        for (int a = first; a <= last; ++a) {
            if (!seen.insert(a).second)
                throw std::invalid_argument("address " + std::to_string(a) + " is given twice");
            addresses.push_back(a);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return addresses;
}

}  // namespace tools

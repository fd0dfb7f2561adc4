#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sim {

// An option value scoped to some of the units a simulator serves: "UNITS:VALUE", UNITS a
// list of served addresses such as 2 or 1,3-4. Without the prefix the value is for every
// unit. Throws tools::UsageError when the list is not one or names an address not served.
std::pair<std::vector<int>, std::string> split_scope(const std::string& value,
                                                     const std::vector<int>& served,
                                                     const std::string& option);

// The units a flag's optional "=UNITS" names; every unit without it.
std::vector<int> flag_scope(const std::string* units, const std::vector<int>& served,
                            const std::string& option);

}  // namespace sim

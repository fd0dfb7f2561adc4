#include "api/answers.h"

namespace gateway {

std::optional<std::size_t> unit_named(const Gateway::Roster& roster, const std::string& name, Response& res)
{
    const std::optional<std::size_t> unit = roster.find_unit(name);
    if (!unit) set_error(res, 404, "no unit named " + name);
    return unit;
}

}  // namespace gateway

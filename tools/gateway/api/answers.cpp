#include "api/answers.h"

#include "json_io.h"

namespace gateway {

void set_json(Response& res, int status, const Json::Value& body)
{
    res.status = status;
    res.set_content(json_text(body), json_type);
}

void set_error(Response& res, int status, const std::string& error) { res = error_response(status, error); }

std::optional<std::size_t> unit_named(const Gateway::Roster& roster, const std::string& name, Response& res)
{
    const std::optional<std::size_t> unit = roster.find_unit(name);
    if (!unit) set_error(res, 404, "no unit named " + name);
    return unit;
}

}  // namespace gateway

#include "api/json_answers.h"

#include "json_io.h"

namespace gateway {

void set_json(Response& res, int status, const Json::Value& body)
{
    res.status = status;
    res.set_content(json_text(body), json_type);
}

void set_error(Response& res, int status, const std::string& error) { res = error_response(status, error); }

}  // namespace gateway

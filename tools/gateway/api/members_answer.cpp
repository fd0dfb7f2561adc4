#include "api/members_answer.h"

#include <json/value.h>

#include "json_io.h"
#include "status/document_members.h"

namespace gateway {
namespace {

std::string members_text()
{
    namespace doc = hr31vnt::document;
    Json::Value units(Json::objectValue);
    for (const doc::Member* m : doc::members)
        if (const char* symbol = doc::unit_of(m->quantity).symbol) units[m->key] = symbol;
    Json::Value body;
    body["units"] = units;
    return json_text(body);
}

}  // namespace

void serve_members(Response& res)
{
    static const std::string body = members_text();
    res.status = 200;
    res.set_content(body, json_type);
}

}  // namespace gateway

#pragma once
// What every room of the API answers with: a JSON body, an error, the unit a path names.

#include <cstddef>
#include <optional>
#include <string>

#include <json/value.h>

#include "gateway.h"
#include "http/message.h"

namespace gateway {

// `body` as the answer, JSON as every answer of the gateway.
void set_json(Response& res, int status, const Json::Value& body);
// {"error": TEXT} as the answer.
void set_error(Response& res, int status, const std::string& error);

// The unit by its name in `roster`; answers 404 when there is none.
std::optional<std::size_t> unit_named(const Gateway::Roster& roster, const std::string& name, Response& res);

}  // namespace gateway

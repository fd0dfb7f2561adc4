#pragma once
// What every room of an API answers with: a JSON body, or an error.

#include <string>

#include <json/value.h>

#include "http/message.h"

namespace gateway {

// `body` as the answer, JSON as every answer of the gateway.
void set_json(Response& res, int status, const Json::Value& body);
// {"error": TEXT} as the answer.
void set_error(Response& res, int status, const std::string& error);

}  // namespace gateway

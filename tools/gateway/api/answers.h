#pragma once
// What every room of the gateway's API answers with: a JSON body, an error
// (api/json_answers.h), the unit a path names.

#include <cstddef>
#include <optional>
#include <string>

#include "api/json_answers.h"
#include "gateway.h"
#include "http/message.h"

namespace gateway {

// The unit by its name in `roster`; answers 404 when there is none.
std::optional<std::size_t> unit_named(const Gateway::Roster& roster, const std::string& name, Response& res);

}  // namespace gateway

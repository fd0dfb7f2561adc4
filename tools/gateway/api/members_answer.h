#pragma once
// GET /api/members: what each of a unit's values is measured in, by its document key, as
// the protocol's table says: {"units": {"回风温度测量值": "°C", ...}}. A value measured in
// no unit (a state, a code, an alarm) is not listed. The same for every unit, made once.

#include "http/message.h"

namespace gateway {

void serve_members(Response& res);

}  // namespace gateway

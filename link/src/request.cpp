#include "modbus_line/request.h"

namespace modbus_line {

const char* link_error_name(LinkError error)
{
    switch (error) {
    case LinkError::none: return "ok";
    case LinkError::open_failed: return "cannot open the link";
    case LinkError::unsupported: return "unsupported by the device";
    case LinkError::timeout: return "timeout";
    case LinkError::bad_crc: return "CRC error";
    case LinkError::exception: return "exception";
    case LinkError::bad_reply: return "bad reply";
    case LinkError::wrong_echo: return "wrong echo";
    case LinkError::collision: return "collision";
    case LinkError::bad_request: return "bad request";
    case LinkError::broken: return "link broken";
    }
    return "unknown";
}

}  // namespace modbus_line

// The unit's answer to a control write, judged against the echo the write expects.
#include <cstdint>

#include "control/control_protocol.h"
#include "device/hr31vnt.h"

namespace control = hr31vnt::control;

bool HR31VNT::is_write_tag(tab_type tag)
{
    switch (tag) {
    case control::power_on:
    case control::power_off:
    case control::setpoint:
    case control::raw_single:
    case control::raw_multiple:
        return true;
    default:
        return false;
    }
}

// rx_regs after a single write: | value echoed |; after a multiple write:
// | 16 | quantity echoed |. Words are unsigned, never sign-extended.
int HR31VNT::acknowledge_write()
{
    const std::int32_t first = rx_regs[0];
    const bool matched = current_tab == control::raw_multiple
                             ? first == control::write_multiple_function &&
                                   std::int32_t{rx_regs[1]} == pending_value
                             : first == pending_value;
    control_result = matched ? control::result_confirmed : control::result_mismatch;
    Reset();
    return 0;
}

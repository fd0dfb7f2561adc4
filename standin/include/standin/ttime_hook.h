#pragma once

#include "host/ttime.h"

namespace standin {

using TtimeHook = ttime (*)(boost::posix_time::ptime);

// Replaces what get_ttime returns, for the whole process; nullptr restores the calendar.
void set_ttime_hook(TtimeHook hook);

// The calendar fields of `time`, what get_ttime returns without a hook.
ttime calendar_ttime(boost::posix_time::ptime time);

}  // namespace standin

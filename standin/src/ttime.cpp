/*
 * Turns a boost time into the host's ttime, through a hook while one is set and by its plain
 * calendar fields otherwise. The hook is atomic, so it can be exchanged while other threads
 * convert.
 */
#include <atomic>

#include "host/ttime.h"
#include "standin/ttime_hook.h"

namespace standin {
namespace {

std::atomic<TtimeHook> ttime_hook{nullptr};

}  // namespace

void set_ttime_hook(TtimeHook hook) { ttime_hook.store(hook); }

ttime calendar_ttime(boost::posix_time::ptime time)
{
    ttime t{};
    // Not-a-date and the infinities have no calendar fields to read, so they give the initial
    // ttime.
    if (time.is_special()) return t;
    const auto date = time.date();
    const auto clock = time.time_of_day();
    t.year = static_cast<std::uint16_t>(date.year());
    t.month = static_cast<std::uint8_t>(date.month().as_number());
    t.day = static_cast<std::uint8_t>(date.day());
    t.hour = static_cast<std::uint8_t>(clock.hours());
    t.minute = static_cast<std::uint8_t>(clock.minutes());
    t.second = static_cast<std::uint8_t>(clock.seconds());
    return t;
}

}  // namespace standin

ttime get_ttime(boost::posix_time::ptime time)
{
    // Loaded once, so the pointer tested is the pointer called even if the hook changes in
    // between.
    const standin::TtimeHook hook = standin::ttime_hook.load();
    return hook != nullptr ? hook(time) : standin::calendar_ttime(time);
}

#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/host_api.h"

#pragma pack(push, 1)
// Calendar time as the host stores it in records: 7 bytes, year little-endian.
//   | year lo | year hi | month | day | hour | minute | second |
struct HOST_API ttime {
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
};
#pragma pack(pop)
static_assert(sizeof(ttime) == 7, "ttime is a 7-byte wire format");

// Promise: the calendar fields of `time`; a special time (not-a-date-time) gives all zero.
HOST_API ttime get_ttime(boost::posix_time::ptime time);

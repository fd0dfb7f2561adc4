#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "device/hr31vnt_data.h"
#include "record_reader.h"

namespace gateway {

// The most records one history answer holds: a little under three hours of one unit
// polled every second, some 16 MB of JSON made a piece at a time.
inline constexpr std::size_t history_answer_records = 10000;
// The longest step a history request may ask for: a day.
inline constexpr long long history_longest_step = 86400;

// What a history request asks for: the records whose time is at or after `from` and
// before `to`, seconds since the Unix epoch; with a `step`, only a record at least that
// many seconds after the one given before it.
struct HistoryQuery {
    std::time_t from = 0;
    std::time_t to = 0;
    std::time_t step = 0;
};

// One answer's records from a unit's day files (HistoryStore's folder), read twice:
// when it is made, to count them and find where the answer ends, and then one by one as
// they are sent, so that an answer is never in memory whole. An answer holds `most`
// records at most and ends at a whole second: the records of one second are never split
// between two answers, unless that second alone has more than `most` (which no unit's
// cycles come near), whose rest is then left out. Records are taken in the order the
// files hold them, the days' files in the order of their days.
class HistoryRead {
public:
    HistoryRead(const std::string& unit_folder, HistoryQuery query, std::size_t most = history_answer_records);
    ~HistoryRead();
    HistoryRead(const HistoryRead&) = delete;
    HistoryRead& operator=(const HistoryRead&) = delete;

    std::size_t count() const { return count_; }
    // When the answer was cut: the time the next one begins at, that of the first record
    // it left out.
    std::optional<std::time_t> next() const { return next_; }

    // The answer's next record; nullptr once all were given, or when a file could not be
    // read (then `error` says why).
    const HR31VNT_Data_t* read();
    // Why a file could not be read, in the count or since; empty when none failed.
    std::string error;

private:
    struct DayFile {
        std::string path;
        bool after = false;  // the first day after the range: read up to the first record past it
    };
    class Walk;

    HistoryQuery query_;
    std::vector<DayFile> files_;
    std::size_t count_ = 0;
    std::optional<std::time_t> next_;
    std::unique_ptr<Walk> giving_;  // the second pass
    std::size_t given_ = 0;
};

}  // namespace gateway

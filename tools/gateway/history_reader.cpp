#include "history_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "history_store.h"
#include "record_columns.h"

namespace gateway {
namespace {

// The digits of `text` from `at`, `count` of them; nothing when one is no digit.
std::optional<int> digits(const std::string& text, std::size_t at, std::size_t count)
{
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> read_utc_time(const std::string& text)
{
    // YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DDTHH:MM:SS.mmmZ
    //   0    5  8  11 14 17 19
    const bool whole = text.size() == 20;
    if (!whole && text.size() != 24) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text.back() != 'Z' || (!whole && text[19] != '.'))
        return std::nullopt;
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    const auto ms = whole ? std::optional<int>(0) : digits(text, 20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !ms) return std::nullopt;
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    const std::time_t seconds = ::timegm(&utc);
    // A day the month does not have (31 April) comes back as another one.
    if (utc.tm_mday != *day || utc.tm_mon != *month - 1) return std::nullopt;
    return static_cast<std::int64_t>(seconds) * 1000 + *ms;
}

// One pass over the files: the records the query takes, in turn.
class HistoryRead::Walk {
public:
    Walk(const std::vector<DayFile>& files, const HistoryQuery& query) : files_(files), query_(query) {}

    // The next record the query takes, its time in `when`; nullptr at the end, and when a
    // file could not be read (then `error` says why).
    const HR31VNT_Data_t* next(std::time_t& when)
    {
        while (file_ < files_.size()) {
            if (!opened_) {
                opened_ = true;
                if (!reader_.open(files_[file_].path)) {
                    if (reader_.missing()) {  // a day removed since the files were listed
                        advance();
                        continue;
                    }
                    error = "cannot read the history file " + reader_.error;
                    return nullptr;
                }
            }
            const unsigned char* bytes = reader_.next();
            if (bytes == nullptr) {
                if (!reader_.error.empty()) {
                    error = "cannot read the history file " + reader_.error;
                    return nullptr;
                }
                advance();
                continue;
            }
            std::memcpy(&record_, bytes, sizeof record_);
            const std::optional<std::time_t> at = tools::record_time(record_);
            if (!at) continue;  // a record with no time has no place in a range
            if (*at >= query_.to && files_[file_].after) {
                advance();
                continue;
            }
            if (*at < query_.from || *at >= query_.to) continue;
            if (query_.step > 0 && last_ && *at < *last_ + query_.step) continue;
            last_ = *at;
            when = *at;
            return &record_;
        }
        return nullptr;
    }

    std::string error;

private:
    void advance()
    {
        reader_.close();
        opened_ = false;
        ++file_;
    }

    const std::vector<DayFile>& files_;
    const HistoryQuery& query_;
    std::size_t file_ = 0;
    bool opened_ = false;
    tools::RecordReader reader_{sizeof(HR31VNT_Data_t)};
    HR31VNT_Data_t record_{};
    std::optional<std::time_t> last_;  // the time of the record taken last
};

HistoryRead::HistoryRead(const std::string& unit_folder, HistoryQuery query, std::size_t most) : query_(query)
{
    if (query_.from >= query_.to) return;
    // The days from that of `from` to that of the range's last second, and the first day
    // after them: a record of a range's last moments may have been written just after
    // midnight, into the next day's file.
    using Clock = std::chrono::system_clock;
    const std::string first = HistoryStore::day_file_name(Clock::from_time_t(query_.from));
    const std::string last = HistoryStore::day_file_name(Clock::from_time_t(query_.to - 1));
    std::vector<std::string> names;
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(unit_folder, failed)) {
        const std::string name = entry.path().filename().string();
        if (HistoryStore::is_day_file(name) && name >= first) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const bool after = name > last;
        files_.push_back({unit_folder + "/" + name, after});
        if (after) break;
    }

    Walk counting(files_, query_);
    std::optional<std::time_t> last_taken;
    std::size_t second_begins = 0;  // the count before the first record of last_taken's second
    std::time_t when = 0;
    while (counting.next(when) != nullptr) {
        if (count_ == most) {
            if (last_taken && when == *last_taken) {
                next_ = second_begins > 0 ? *last_taken : *last_taken + 1;
                if (second_begins > 0) count_ = second_begins;
            } else {
                next_ = when;
            }
            break;
        }
        if (!last_taken || when != *last_taken) second_begins = count_;
        last_taken = when;
        ++count_;
    }
    if (next_ && *next_ >= query_.to) next_.reset();
    error = counting.error;
}

HistoryRead::~HistoryRead() = default;

const HR31VNT_Data_t* HistoryRead::read()
{
    if (given_ == count_) return nullptr;
    if (!giving_) giving_ = std::make_unique<Walk>(files_, query_);
    std::time_t when = 0;
    const HR31VNT_Data_t* record = giving_->next(when);
    if (record == nullptr) {
        error = giving_->error;
        given_ = count_;
        return nullptr;
    }
    ++given_;
    return record;
}

}  // namespace gateway

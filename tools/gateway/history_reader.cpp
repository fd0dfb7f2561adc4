#include "history_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "history_store.h"
#include "record_columns.h"

namespace gateway {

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

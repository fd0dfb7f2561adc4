#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "record_appender.h"

namespace gateway {

// One unit's history: the records its device stores, appended raw (`record_size` bytes
// each, as `hr31vnt-host replay` reads them) to FOLDER/UNIT/YYYY-MM-DD.records, one file
// per local day, never ending in part of a record (see tools::RecordAppender). Files of
// days older than the retention are removed when a day's file is opened. The unit's
// folder is looked at whenever a day's file is opened and after a write that failed or
// went into a deleted file: a folder that is gone is made again. Used from the unit's
// line thread only.
class HistoryStore {
public:
    using Log = std::function<void(const std::string& line)>;
    using Time = std::chrono::system_clock::time_point;

    // `retention_days` 0 keeps every day. `log` takes what the store did of itself (a torn
    // file cut back, a folder made again); failures are told by append().
    HistoryStore(std::string folder, std::string unit, int retention_days, std::size_t record_size,
                 Log log);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Makes the unit's folder, removes what is past the retention and opens today's file,
    // cutting a torn record off its end. Throws std::runtime_error when the folder cannot
    // be made; a file that cannot be opened is tried again, and told, by append().
    void open();
    // Appends one record to the file of the day `when` falls in; false (and the reason in
    // `error`) when it could not be written.
    bool append(const unsigned char* data, std::size_t len,
                Time when = std::chrono::system_clock::now());
    void close();

    // The file of the day `when` falls in.
    std::string file_for(Time when) const;
    // "YYYY-MM-DD.records", the name of that file in the unit's folder; day files' names
    // sort as their days do.
    static std::string day_file_name(Time when);
    // True for names of that form: only those are day files.
    static bool is_day_file(const std::string& name);
    const std::string& folder() const { return unit_folder_; }
    std::string error;

private:
    void prune(Time now);
    // Opens the file of the day `when` falls in, in place of the one open, after making the
    // unit's folder again if it is gone; false (and the reason in `error`) when it cannot.
    bool open_day(Time when);
    // True when the unit's folder is there as a folder.
    bool folder_intact() const;
    // True when the unit's folder is there, made again (and said so) if it was gone; false
    // (and the reason in `error`) when something else took its place or it cannot be made.
    bool restore_folder();
    // The record written once more after the folder was found gone and made again.
    bool append_again(const unsigned char* data, std::size_t len, Time when);

    std::string unit_folder_;
    int retention_days_;
    Log log_;
    tools::RecordAppender file_;  // the file of the day of the latest record
    Time day_begins_{};            // the day of the file open, from its local midnight
    Time day_ends_{};              // to the next
};

}  // namespace gateway

#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "record_appender.h"

namespace gateway {

// One unit's history: the records its device stores, appended raw (105 bytes each, as
// `hr31vnt-host replay` reads them) to FOLDER/UNIT/YYYY-MM-DD.records, one file per local
// day. Files of days older than the retention are removed when a day's file is opened.
// Used from the unit's line thread only.
class HistoryStore {
public:
    // `retention_days` 0 keeps every day.
    HistoryStore(std::string folder, std::string unit, int retention_days);
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Makes the unit's folder and removes what is past the retention. Throws
    // std::runtime_error when the folder cannot be made.
    void open();
    // Appends one record to the file of the day `when` falls in; false (and the reason in
    // `error`) when it could not be written.
    bool append(const unsigned char* data, std::size_t len,
                std::chrono::system_clock::time_point when = std::chrono::system_clock::now());
    void close();

    // The file of the day `when` falls in.
    std::string file_for(std::chrono::system_clock::time_point when) const;
    const std::string& folder() const { return unit_folder_; }
    std::string error;

private:
    void prune(std::chrono::system_clock::time_point now);

    std::string unit_folder_;
    int retention_days_;
    tools::RecordAppender file_;  // the file of the day of the latest record
};

}  // namespace gateway

#pragma once

#include <string>

#include "record_appender.h"

namespace host_tool {

// The file --history names: every record the devices store in their history, appended
// raw, one write per record, never ending in part of a record (see tools::RecordAppender).
class HistoryFile {
public:
    HistoryFile();

    // Appends records to `path` from now on, after cutting a torn record off its end (the
    // cut is told on standard error). Throws std::runtime_error when the file cannot be
    // opened.
    void open(const std::string& path);

    // Appends one record; without a file does nothing.
    void append(const unsigned char* data, unsigned int len);

    std::string error;  // why a record could not be written: the first such reason

private:
    tools::RecordAppender file_;
};

}  // namespace host_tool

#pragma once

#include <string>

#include "record_appender.h"

namespace host_tool {

// The file --history names: every record the devices store in their history, appended
// raw, one write per record.
class HistoryFile {
public:
    // Appends records to `path` from now on. Throws std::runtime_error when the file
    // cannot be opened.
    void open(const std::string& path);

    // Appends one record; without a file does nothing.
    void append(const unsigned char* data, unsigned int len);

    std::string error;  // why a record could not be written: the first such reason

private:
    tools::RecordAppender file_;
};

}  // namespace host_tool

#pragma once

#include <cstddef>
#include <string>

namespace host_tool {

// The file --history names: every record the devices store in their history, appended
// raw, one write per record.
class HistoryFile {
public:
    HistoryFile() = default;
    ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    // Appends records to `path` from now on. Throws std::runtime_error when the file
    // cannot be opened.
    void open(const std::string& path);

    // Appends one record; without a file only counts it.
    void append(const unsigned char* data, unsigned int len);

    std::size_t records = 0;
    std::string error;  // why a record could not be written

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace host_tool

#pragma once

#include <cstddef>
#include <string>

namespace tools {

// A file that records are appended to raw, as `hr31vnt-host replay` reads them: the bench
// tool's --history and each of the gateway's day files. One write per record, on a file
// opened for appending, so a record is never split by another writer of the same file.
class RecordAppender {
public:
    RecordAppender() = default;
    ~RecordAppender() { close(); }
    RecordAppender(const RecordAppender&) = delete;
    RecordAppender& operator=(const RecordAppender&) = delete;

    // Appends to `path` from now on, making the file when there is none; false (and the
    // reason in `error`) when it cannot be opened.
    bool open(const std::string& path);
    // Appends one record; false (and the reason in `error`) when it could not be written.
    bool append(const unsigned char* data, std::size_t len);
    void close();

    bool is_open() const { return fd_ >= 0; }
    // The file open now; empty when none is.
    const std::string& path() const { return path_; }

    std::string error;  // why the latest open or append failed

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace tools

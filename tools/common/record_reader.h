#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

// Reads back a file of records of one size as RecordAppender writes them: the bench
// tool's --history, each of the gateway's day files. Whole records from its start up to
// the size it had when opened, so a record appended meanwhile waits for the next reader;
// the bytes of a torn record at the end are left out and counted (stray_bytes()).
class RecordReader {
public:
    explicit RecordReader(std::size_t record_size) : record_size_(record_size) {}
    ~RecordReader() { close(); }
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // False (and "PATH: reason" in `error`, `missing()` true when there is no such file)
    // when it cannot be read; a folder cannot.
    bool open(const std::string& path);
    void close();

    // The next record, `record_size` bytes, or nullptr at the end and when a read failed
    // (then `error` says why).
    const unsigned char* next();

    std::size_t records() const { return records_; }  // whole records when opened
    std::size_t stray_bytes() const { return stray_bytes_; }
    bool missing() const { return missing_; }
    std::string error;

private:
    std::size_t record_size_;
    int fd_ = -1;
    std::string path_;
    std::size_t records_ = 0;
    std::size_t stray_bytes_ = 0;
    std::size_t given_ = 0;
    bool missing_ = false;
    // Records read ahead, a block at a time.
    std::vector<unsigned char> block_;
    std::size_t block_records_ = 0;
    std::size_t block_next_ = 0;
};

}  // namespace tools

#pragma once

#include <cstddef>
#include <string>

namespace tools {

// A file that records of one size are appended to raw, as `hr31vnt-host replay` reads
// them: the bench tool's --history and each of the gateway's day files. One write per
// record, on a file opened for appending, so a record is never split by another writer of
// the same file. The file never keeps a torn record: a write that fails part way (a full
// disk) is cut back to the last whole record before anything else is written.
class RecordAppender {
public:
    explicit RecordAppender(std::size_t record_size) : record_size_(record_size) {}
    ~RecordAppender() { close(); }
    RecordAppender(const RecordAppender&) = delete;
    RecordAppender& operator=(const RecordAppender&) = delete;

    // Appends to `path` from now on, making the file when there is none. A file that ends
    // in part of a record is cut back to its last whole record first (`cut_bytes()` then
    // tells how many bytes went). False (and the reason in `error`) when it cannot be
    // opened, or its torn end cannot be cut.
    bool open(const std::string& path);
    // Appends one record; false (and the reason in `error`) when it could not be written
    // whole. A file that kept part of it is cut back; when even that fails, the cut is
    // tried again before the next record, which is not written unless it succeeds.
    bool append(const unsigned char* data, std::size_t len);
    void close();

    bool is_open() const { return fd_ >= 0; }
    // The file open now; empty when none is.
    const std::string& path() const { return path_; }
    std::size_t record_size() const { return record_size_; }
    // Bytes of a torn record the latest open() cut off the file's end.
    std::size_t cut_bytes() const { return cut_bytes_; }
    // True when the open file has been removed from its folder (it, or the folder, was
    // deleted): what is appended now goes nowhere.
    bool removed() const;

    // "cut FILE back to its last whole record: N bytes dropped"
    std::string cut_text() const;

    std::string error;  // why the latest open or append failed

private:
    // Cuts the file back to its last whole record; false (with the reason in `why`) when
    // it cannot be.
    bool cut_to_whole_records(std::size_t& cut, std::string& why);

    std::size_t record_size_;
    int fd_ = -1;
    std::string path_;
    bool torn_ = false;  // a cut that failed, to be done before the next record
    std::size_t cut_bytes_ = 0;
};

}  // namespace tools

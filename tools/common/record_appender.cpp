/*
 * Keeps a file of equal-sized records whole. The file's size modulo the record size shows whether
 * it ends in part of a record; open() cuts such a rest off before use, and append() does so after
 * a failed write. A cut that fails there is remembered in torn_ and holds back later records until
 * it succeeds.
 */
#include "record_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

bool RecordAppender::open(const std::string& path)
{
    // The earlier file is given up first, so a failed open leaves none open.
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "cannot open the history file " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    std::string why;
    if (!cut_to_whole_records(cut_bytes_, why)) {
        error = "cannot cut the history file " + path + " back to its last whole record: " + why;
        close();
        return false;
    }
    return true;
}

std::string RecordAppender::cut_text() const
{
    return "cut " + path_ + " back to its last whole record: " + std::to_string(cut_bytes_) +
           (cut_bytes_ == 1 ? " byte" : " bytes") + " dropped";
}

// A file that is no regular file (a device, a pipe) has no end to cut.
bool RecordAppender::cut_to_whole_records(std::size_t& cut, std::string& why)
{
    cut = 0;
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) return true;
    const auto size = static_cast<std::size_t>(info.st_size);
    // With records of 100 bytes, a file of 1030 has 30 torn and is cut to 1000. The record size
    // must not be 0.
    const std::size_t torn = size % record_size_;
    if (torn == 0) return true;
    if (::ftruncate(fd_, static_cast<off_t>(size - torn)) != 0) {
        why = std::strerror(errno);
        return false;
    }
    cut = torn;
    return true;
}

bool RecordAppender::append(const unsigned char* data, std::size_t len)
{
    // Made only when it fails: a record that goes well spends nothing on it.
    const auto failed = [this] { return "cannot append to the history file " + path_ + ": "; };
    std::size_t cut = 0;
    std::string why;
    if (len != record_size_) {
        error = failed() + "a record of " + std::to_string(len) + " bytes, not " +
                std::to_string(record_size_);
        return false;
    }
    if (torn_) {
        if (!cut_to_whole_records(cut, why)) {
            error = failed() + "it ends in part of a record, which cannot be cut: " + why;
            return false;
        }
        torn_ = false;
    }
    const ssize_t written = ::write(fd_, data, len);
    if (written == static_cast<ssize_t>(len)) return true;
    // Saved at once, since later calls may change errno.
    const int write_error = errno;
    error = failed() + (written < 0 ? std::string(std::strerror(write_error))
                                  : "short write (" + std::to_string(written) + " of " +
                                        std::to_string(len) + " bytes)");
    if (!cut_to_whole_records(cut, why)) {
        torn_ = true;
        error += "; cannot cut it back to its last whole record: " + why;
    } else if (cut > 0) {
        // `cut` stays 0 when the failed write left nothing behind, and the message then mentions
        // no cut.
        error += "; cut back to its last whole record";
    }
    return false;
}

bool RecordAppender::removed() const
{
    struct stat info {};
    // fstat asks the open descriptor, not the path, so a file merely renamed still has a link and
    // is not reported.
    return fd_ >= 0 && ::fstat(fd_, &info) == 0 && info.st_nlink == 0;
}

void RecordAppender::close()
{
    if (fd_ >= 0) ::close(fd_);
    // Keeps a second close(), such as the destructor's, from closing a descriptor number since
    // reused.
    fd_ = -1;
    path_.clear();
    torn_ = false;
}

}  // namespace tools

#include "record_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tools {
namespace {

// Records read by one read(2): a few kilobytes.
constexpr std::size_t block_records = 64;

}  // namespace

bool RecordReader::open(const std::string& path)
{
    close();
    error.clear();
    missing_ = false;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    int failure = 0;
    if (fd_ < 0 || ::fstat(fd_, &info) != 0)
        failure = errno;
    else if (S_ISDIR(info.st_mode))
        failure = EISDIR;
    if (failure != 0) {
        missing_ = failure == ENOENT;
        error = path + ": " + std::strerror(failure);
        close();
        return false;
    }
    path_ = path;
    const auto size = static_cast<std::size_t>(info.st_size);
    records_ = size / record_size_;
    stray_bytes_ = size % record_size_;
    return true;
}

void RecordReader::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    records_ = stray_bytes_ = given_ = 0;
    block_records_ = block_next_ = 0;
}

const unsigned char* RecordReader::next()
{
    if (fd_ < 0 || given_ == records_) return nullptr;
    if (block_next_ == block_records_) {
        const std::size_t want = std::min(block_records, records_ - given_) * record_size_;
        block_.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd_, block_.data() + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = path_ + ": " + std::strerror(errno);
                return nullptr;
            }
            if (n == 0) break;  // a file cut shorter since it was opened ends where it ends now
            got += static_cast<std::size_t>(n);
        }
        block_records_ = got / record_size_;
        block_next_ = 0;
        if (block_records_ == 0) {
            records_ = given_;
            return nullptr;
        }
    }
    ++given_;
    return block_.data() + record_size_ * block_next_++;
}

}  // namespace tools

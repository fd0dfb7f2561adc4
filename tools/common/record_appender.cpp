#include "record_appender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {

bool RecordAppender::open(const std::string& path)
{
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = "cannot open the history file " + path + ": " + std::strerror(errno);
        return false;
    }
    path_ = path;
    return true;
}

bool RecordAppender::append(const unsigned char* data, std::size_t len)
{
    const ssize_t written = ::write(fd_, data, len);
    if (written == static_cast<ssize_t>(len)) return true;
    error = "cannot append to the history file " + path_ + ": " +
            (written < 0 ? std::strerror(errno) : "short write");
    return false;
}

void RecordAppender::close()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace tools

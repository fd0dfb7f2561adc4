#include "history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host_tool {

HistoryFile::~HistoryFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void HistoryFile::open(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the history file " + path + ": " + std::strerror(errno));
    path_ = path;
}

// One write per record, so a record is never split by another writer of the same file.
void HistoryFile::append(const unsigned char* data, unsigned int len)
{
    ++records;
    if (fd_ < 0) return;
    const ssize_t written = ::write(fd_, data, len);
    if (written != static_cast<ssize_t>(len) && error.empty())
        error = "cannot append to the history file " + path_ + ": " +
                (written < 0 ? std::strerror(errno) : "short write");
}

}  // namespace host_tool

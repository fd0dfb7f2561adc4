#include "bench_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host_tool {

BenchHost::~BenchHost()
{
    if (history_fd_ >= 0) ::close(history_fd_);
}

void BenchHost::open_history(const std::string& path)
{
    history_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (history_fd_ < 0)
        throw std::runtime_error("cannot open the history file " + path + ": " +
                                 std::strerror(errno));
    history_path_ = path;
}

void BenchHost::send_sp(QDXVDevice& /*device*/, int /*id*/, const unsigned char* data,
                        unsigned int len, bool /*urgent*/)
{
    published.assign(data, data + len);
}

// One write per record, so a record is never split by another writer of the same file.
void BenchHost::save_history(QDXVDevice& /*device*/, const unsigned char* data, unsigned int len)
{
    ++history_records;
    if (history_fd_ < 0) return;
    const ssize_t written = ::write(history_fd_, data, len);
    if (written != static_cast<ssize_t>(len) && history_error.empty())
        history_error = "cannot append to the history file " + history_path_ + ": " +
                        (written < 0 ? std::strerror(errno) : "short write");
}

}  // namespace host_tool

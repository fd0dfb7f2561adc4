#include "folder_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tools {

bool sync_folder(const std::string& path)
{
    const int before = errno;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = synced ? before : error;
    return synced;
}

}  // namespace tools

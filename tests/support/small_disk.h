#pragma once
// Disks that fill up, for the tests of what is written when there is no room: a small
// tmpfs of the test's own (mounting it needs root, which CI has), and a limit on the size
// of the files this process writes (which anyone may set).

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "fixtures/files.h"

namespace testing_support {

// A tmpfs of `bytes` mounted on a folder of its own, unmounted and removed at the end.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes)
    {
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0)
            why_not_ = "cannot mount a tmpfs (it needs root): " + std::string(std::strerror(errno));
    }
    ~SmallDisk()
    {
        if (!why_not_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Why there is no such disk here (for REQUIRE_PEER); nothing when it is mounted.
    const std::optional<std::string>& why_not() const { return why_not_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& path() const { return dir_.path(); }

    // Bytes still free on it.
    std::size_t free_bytes() const
    {
        struct statvfs info {};
        if (::statvfs(dir_.path().c_str(), &info) != 0) return 0;
        return static_cast<std::size_t>(info.f_bavail) * info.f_frsize;
    }

private:
    fixtures::TempDir dir_;
    std::optional<std::string> why_not_;
};

// While it lives, a regular file this process writes cannot grow past `bytes`: a write
// that would cross the limit is cut short there (as on a disk that fills up), one at the
// limit fails with EFBIG. SIGXFSZ, which would end the process, is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        rlimit limited = before_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
        handler_ = ::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    sighandler_t handler_ = SIG_DFL;
};

}  // namespace testing_support

#include "process_figures.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace bench_support {
namespace {

// The number after `field` ("VmRSS:", "Threads:") in /proc/PID/status; 0 when there is none.
long status_field(pid_t pid, const std::string& field)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return 0;
}

}  // namespace

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

long threads_of(pid_t pid) { return status_field(pid, "Threads:"); }

long open_files(pid_t pid)
{
    long n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

}  // namespace bench_support

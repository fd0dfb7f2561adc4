#pragma once
// What a process holds, as /proc shows it: resident memory, threads, open files.

#include <sys/types.h>

namespace bench_support {

// The resident memory of the process `pid` (this one when 0), in KiB; 0 when unknown.
long rss_kib(pid_t pid = 0);
// The threads of the process `pid`; 0 when unknown.
long threads_of(pid_t pid);
// The open file descriptors of the process `pid`; 0 when unknown.
long open_files(pid_t pid);

}  // namespace bench_support

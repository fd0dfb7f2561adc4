// Takes the place of the C library's <sys/single_threaded.h> while the plug-in is compiled.
//
// glibc 2.32 added the flag __libc_single_threaded, and libstdc++'s headers read it as soon
// as they find this header, to count references without atomic instructions in a process
// that has started no thread. A library that reads the flag needs GLIBC_2.32 and cannot be
// loaded on an older controller at all. Here the flag is a constant "threads may exist":
// reference counts are always updated atomically, which is right in every process.
#ifndef HR31VNT_FLOOR_SYS_SINGLE_THREADED_H
#define HR31VNT_FLOOR_SYS_SINGLE_THREADED_H

#define __libc_single_threaded hr31vnt_libc_single_threaded
static const char hr31vnt_libc_single_threaded = 0;

#endif

// Read before every source file of the plug-in (-include): pins C library functions whose
// default version on the build machine is newer than the oldest controller the plug-in
// loads on, to the version that every such system has.
#ifndef HR31VNT_FLOOR_SYMBOL_VERSIONS_H
#define HR31VNT_FLOOR_SYMBOL_VERSIONS_H

#if defined(__x86_64__) && defined(__linux__)
// x86-64 glibc 2.14 made memcpy@GLIBC_2.14 the default and kept memcpy@GLIBC_2.2.5, the
// one every x86-64 glibc has, as memmove: the same result for the non-overlapping copies
// that are all memcpy may be asked for.
__asm__(".symver memcpy,memcpy@GLIBC_2.2.5");
#endif

#endif

#pragma once

#include <streambuf>

namespace bench_support {

// Swallows what it is given: the plug-in's diagnostic lines go here while a benchmark
// runs, so that writing them to a terminal is not what gets measured.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

}  // namespace bench_support

#pragma once
// Benchmarks run with the plug-in's diagnostic lines out of the way of their figures.

#include <iostream>
#include <streambuf>

#include <benchmark/benchmark.h>

namespace bench_support {

// Swallows what it is given: the plug-in's diagnostic lines go here while a benchmark
// runs, so that writing them to a terminal is not what gets measured.
class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

// While it lives, what is written to std::cout goes nowhere.
class QuietStdout {
public:
    QuietStdout() : console_(std::cout.rdbuf(&null_)) {}
    ~QuietStdout() { std::cout.rdbuf(console_); }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

    // Where std::cout wrote before.
    std::streambuf* console() const { return console_; }

private:
    NullBuffer null_;
    std::streambuf* console_;
};

// Runs the benchmarks the command line selects, their figures through `reporter` on
// standard output, the plug-in's diagnostic lines (on std::cout) swallowed meanwhile.
void run_benchmarks(benchmark::BenchmarkReporter& reporter);

}  // namespace bench_support

#include "quiet_run.h"

#include <iostream>
#include <ostream>

namespace bench_support {

void run_benchmarks(benchmark::BenchmarkReporter& reporter)
{
    {
        const QuietStdout quiet;
        std::ostream results(quiet.console());
        reporter.SetOutputStream(&results);
        reporter.SetErrorStream(&std::cerr);
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    reporter.SetOutputStream(&std::cout);
}

}  // namespace bench_support

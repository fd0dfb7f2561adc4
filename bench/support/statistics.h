#pragma once
// The mean of a benchmark's repeated figures and how far they spread.

#include <cmath>
#include <vector>

namespace bench_support {

inline double mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// Of a sample, at least two values.
inline double standard_deviation(const std::vector<double>& values)
{
    const double m = mean(values);
    double squares = 0;
    for (const double v : values) squares += (v - m) * (v - m);
    return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

}  // namespace bench_support

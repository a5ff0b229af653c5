#pragma once

// Small statistics the benchmarks share for their side-by-side reference runs.

#include <algorithm>
#include <vector>

namespace bench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of `count` calls of `time`, or -1 when one of them fails (returns below 0).
template <typename F>
double MedianOf(int count, F time) {
    std::vector<double> values;
    for (int i = 0; i < count; ++i) {
        const double t = time();
        if (t < 0)
            return -1;
        values.push_back(t);
    }
    return Median(values);
}

}  // namespace bench

#pragma once

// What the benchmarks share for their side-by-side reference runs: statistics, running a tool,
// and the --rounds=N argument of the programs that print a comparison after the benchmarks.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Runs a shell command; true when it exited with status 0.
inline bool RunCommand(const std::string &command) {
    const int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The whole file, or nothing when it cannot be read.
inline std::string ReadAll(const std::string &path) {
    std::string bytes;
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.append(buffer, n);
    fclose(file);
    return bytes;
}

// Takes --rounds=N (default 7) out of the arguments and returns N.
inline int TakeRoundsArgument(int &argc, char **argv) {
    int rounds = 7;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = atoi(argv[i] + 9);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return rounds;
}

}  // namespace bench

// Ratios of one benchmark's figure to a baseline's, measured in the same
// run and printed once every benchmark has run.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace galvor::bench {

struct Comparison {
    std::string measured;  // benchmark names as registered
    std::string baseline;
    std::string figure;    // a counter's name, or kRealTime
    double aim;            // the ratio aimed at, at most; 0 for none
};

// The real time per iteration.
inline constexpr const char* kRealTime = "time";

// Adds comparisons to those printed after the run.
void Compare(std::initializer_list<Comparison> comparisons);
const std::vector<Comparison>& Comparisons();

}  // namespace galvor::bench

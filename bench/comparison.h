// Ratios of one benchmark's figure to a baseline's, measured in the same
// run and printed once every benchmark has run.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace galvor::bench {

struct Comparison {
    std::string measured;  // benchmark names as registered
    std::string baseline;  // empty: the measured figure itself is held against the aim
    std::string figure;    // a counter's name, or kRealTime
    double aim;            // the ratio (or figure) aimed at, at most; 0 for none
    bool atLeast = false;  // the aim is a floor rather than a ceiling
};

// The real time per iteration.
inline constexpr const char* kRealTime = "time";

// Adds comparisons to those printed after the run.
void Compare(std::initializer_list<Comparison> comparisons);
const std::vector<Comparison>& Comparisons();

}  // namespace galvor::bench

// Timing a call against its baseline in the same run: the two in turns,
// so that load from elsewhere strikes both alike, the medians of the
// rounds, and their ratio held against an aim.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "galvor.h"

namespace galvor::bench {

inline constexpr int kCallRounds = 9;

template <typename Call>
double NanosecondsPerCall(Call call, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call(static_cast<std::uint32_t>(i));
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints one line: the export's time, the baseline's and their ratio
// against the aim.
template <typename Measured, typename Baseline>
void Compare(const char* what, const char* baselineName, double aim, int calls, Measured measured,
             Baseline baseline) {
    std::vector<double> measuredTimes, baselineTimes;
    for (int round = 0; round < kCallRounds; ++round) {
        measuredTimes.push_back(NanosecondsPerCall(measured, calls));
        baselineTimes.push_back(NanosecondsPerCall(baseline, calls));
    }
    const double exportTime = Median(measuredTimes);
    const double baselineTime = Median(baselineTimes);
    const double ratio = exportTime / baselineTime;
    std::printf("  %-33s export %8.2f ns, %-8s %8.2f ns: %5.2f (aim <= %.2f: %s)\n", what, exportTime, baselineName,
                baselineTime, ratio, aim, ratio <= aim ? "met" : "missed");
}

using ReadWordFunction = decltype(&GALVOR_ReadWord);
using WriteWordFunction = decltype(&GALVOR_WriteWord);

inline volatile std::uint16_t wordSink;

// The word exports on a board's memory window against the floor functions
// (call_floor.h) on the same bytes, each called through the address the
// program looked up. `condition` ends the lines' names (", log 2").
inline void CompareMemoryWords(std::uint32_t board, std::uint32_t offset, double aim, int calls,
                               ReadWordFunction read, WriteWordFunction write, ReadWordFunction floorRead,
                               WriteWordFunction floorWrite, const char* condition = "") {
    std::uint16_t word = 0;
    char readName[64];
    char writeName[64];
    std::snprintf(readName, sizeof readName, "ReadWord, memory window%s", condition);
    std::snprintf(writeName, sizeof writeName, "WriteWord, memory window%s", condition);
    Compare(
        readName, "floor", aim, calls,
        [&](std::uint32_t) {
            read(board, offset, &word);
            wordSink = word;
        },
        [&](std::uint32_t) {
            floorRead(board, offset, &word);
            wordSink = word;
        });
    Compare(
        writeName, "floor", aim, calls, [&](std::uint32_t i) { write(board, offset, i); },
        [&](std::uint32_t i) { floorWrite(board, offset, i); });
}

}  // namespace galvor::bench

// Runs the benchmarks with the console report, then prints the ratios of
// each comparison whose two benchmarks ran.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "comparison.h"

namespace galvor::bench {
namespace {

std::vector<Comparison>& AllComparisons() {
    static std::vector<Comparison> all;
    return all;
}

// The console report in plain text (the figures are copied into notes),
// counters in columns.
class ComparingReporter : public benchmark::ConsoleReporter {
public:
    ComparingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A repeated benchmark is represented by its median.
        for (const Run& run : runs) {
            const bool figure = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
            if (figure && !run.error_occurred) runs_[run.run_name.function_name] = run;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream& out = GetOutputStream();
        bool headed = false;
        for (const Comparison& c : Comparisons()) {
            const bool absolute = c.baseline.empty();
            const auto measured = Figure(c.measured, c.figure);
            const auto baseline = absolute ? 1.0 : Figure(c.baseline, c.figure);
            if (measured < 0 || baseline <= 0) continue;
            if (!headed) {
                out << "\nRatios (measured / baseline, same run; medians of repeated benchmarks):\n";
                headed = true;
            }
            const double ratio = measured / baseline;
            char line[320];
            std::snprintf(line, sizeof line, "  %-34s / %-30s %-24s %10.2f", c.measured.c_str(),
                          absolute ? "(the figure itself)" : c.baseline.c_str(), c.figure.c_str(), ratio);
            out << line;
            if (c.aim > 0) {
                const bool met = c.atLeast ? ratio >= c.aim : ratio <= c.aim;
                std::snprintf(line, sizeof line, "   aim %s %g: %s", c.atLeast ? ">=" : "<=", c.aim,
                              met ? "met" : "missed");
                out << line;
            }
            out << '\n';
        }
    }

private:
    // The figure in seconds for the real time, else the counter's value;
    // -1 when the benchmark did not run or has no such counter.
    double Figure(const std::string& name, const std::string& figure) const {
        const auto run = runs_.find(name);
        if (run == runs_.end()) return -1;
        if (figure == kRealTime) {
            return run->second.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run->second.time_unit);
        }
        const auto counter = run->second.counters.find(figure);
        return counter == run->second.counters.end() ? -1 : counter->second.value;
    }

    std::map<std::string, Run> runs_;
};

}  // namespace

void Compare(std::initializer_list<Comparison> comparisons) {
    AllComparisons().insert(AllComparisons().end(), comparisons);
}

const std::vector<Comparison>& Comparisons() { return AllComparisons(); }

}  // namespace galvor::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    galvor::bench::ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// The suites' main. Each test case starts from the library's state at load,
// so each runs in a process of its own, as CTest runs them (one case a
// process, chosen with --gtest_filter). A run of more than one case in one
// process would give false failures: it says how to run them and fails.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace {

class OneCasePerProcess : public ::testing::EmptyTestEventListener {
    // Called once the filter has chosen the cases, before the first runs.
    void OnTestIterationStart(const ::testing::UnitTest& unit, int) override {
        if (unit.test_to_run_count() <= 1) return;
        std::string suites;
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            if (suite.test_to_run_count() == 0) continue;
            if (!suites.empty()) suites += '|';
            suites += suite.name();
        }
        std::fflush(stdout);  // GoogleTest's own lines first
        // CTest's names are Suite.Case, some with a prefix such as "spin.".
        std::cerr << unit.test_to_run_count() << " test cases, each needs a process of its own: run them with "
                  << "ctest --test-dir " << GALVOR_BUILD_DIR << " -R '(^|\\.)(" << suites
                  << ")\\.', or one with --gtest_filter=Suite.Case\n";
        std::exit(EXIT_FAILURE);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new OneCasePerProcess);
    return RUN_ALL_TESTS();
}

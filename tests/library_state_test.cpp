/*
 * Checks the library's reported version, its default stop limit and its subtract functions at the
 * edges of their number types, with no card set up.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "board/library.h"
#include "galvor.h"

TEST(LibraryVersion, IsReportedRightAfterLoad) { EXPECT_EQ(GALVOR_GetDllVersion(), 0x102u); }

// The tests of a stop that cannot end shorten this limit; the library ships
// with ten seconds.
TEST(StopLimit, IsTenSecondsAtLoad) { EXPECT_EQ(galvor::board::StopLimit(), std::chrono::seconds(10)); }

TEST(Arithmetic, IntSubWrapsAndShortSubIsTheSameFunction) {
    struct Case {
        int32_t a, b, difference;
    };
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // The results that leave the 32-bit range wrap: kMin - 1 gives kMax, and kMax - (-1) gives
    // kMin.
    const Case cases[] = {
        {5, 7, -2},
        {kMin, 1, kMax},
        {kMax, -1, kMin},
        {100000, -100000, 200000},  // beyond 16 bits: nothing is narrowed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GALVOR_IntSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ(GALVOR_ShortSub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
}

TEST(Arithmetic, FloatSubFollowsFloatingPointRules) {
    EXPECT_EQ(GALVOR_FloatSub(1.5f, 0.25f), 1.25f);
    const float infinity = std::numeric_limits<float>::infinity();
    EXPECT_EQ(GALVOR_FloatSub(infinity, 1.0f), infinity);
    // Infinity less infinity is NaN, which equals nothing, not even itself, so an EXPECT_EQ could
    // not check it.
    EXPECT_TRUE(std::isnan(GALVOR_FloatSub(infinity, infinity)));
}

// The wrap-safe timer helpers: every comparison holds on both sides of the
// 2^32 wrap of the server clock.
#include <gtest/gtest.h>

#include "core/timer.h"

namespace {

constexpr uint32_t kBeforeWrap = 4294967295u - 80000u + 1u;  // 2^32 - 80 s

}  // namespace

TEST(Timer, ComparesAcrossTheWrap) {
    struct Case {
        uint32_t now;
        uint32_t delay;
    } cases[] = {{10000, 60000}, {kBeforeWrap, 60000}, {kBeforeWrap, 80000},
                 {kBeforeWrap, 130000}, {4294967295u, 1}, {2147483648u, 30000}};
    for (const Case& k : cases) {
        uint32_t t = timer_after(k.now, k.delay);
        ASSERT_NE(t, 0u) << k.now;
        EXPECT_FALSE(timer_expired(t, k.now)) << k.now;
        EXPECT_FALSE(timer_expired(t, t)) << k.now;  // not yet: passed means later
        EXPECT_TRUE(timer_expired(t, t + 1)) << k.now;
        EXPECT_FALSE(timer_due(t, t)) << k.now;
        EXPECT_TRUE(timer_due(t, t + 1)) << k.now;
        EXPECT_FALSE(timer_reached(t, t - 1)) << k.now;
        EXPECT_TRUE(timer_reached(t, t)) << k.now;
        EXPECT_TRUE(timer_expired(t, t + 1000000)) << k.now;  // long past stays past
    }
    EXPECT_EQ(clock_diff(5, 4294967295u), 6);
    EXPECT_EQ(clock_diff(4294967295u, 5), -6);
}

TEST(Timer, ZeroIsOff) {
    // A deadline that lands exactly on 0 is moved to 1, so it still fires.
    EXPECT_EQ(timer_after(kBeforeWrap, 80000), 1u);
    EXPECT_EQ(timer_after(4294967295u, 1), 1u);
    for (uint32_t now : {1u, 10000u, 2147483648u, 4294967295u}) {
        EXPECT_FALSE(timer_expired(0, now)) << now;  // an off deadline never fires
        EXPECT_TRUE(timer_due(0, now)) << now;       // an off pause is over
        EXPECT_TRUE(timer_reached(0, now)) << now;   // no "not before"
    }
}

TEST(Timer, EarliestAcrossTheWrapAndOff) {
    EXPECT_EQ(timer_earliest(0, 0), 0u);
    EXPECT_EQ(timer_earliest(0, 7), 7u);
    EXPECT_EQ(timer_earliest(7, 0), 7u);
    EXPECT_EQ(timer_earliest(100, 200), 100u);
    EXPECT_EQ(timer_earliest(200, 100), 100u);
    // Just before the wrap comes before just after it.
    EXPECT_EQ(timer_earliest(kBeforeWrap, 5), kBeforeWrap);
    EXPECT_EQ(timer_earliest(5, kBeforeWrap), kBeforeWrap);
}

TEST(Timer, ShiftKeepsTheDistanceAndOff) {
    EXPECT_EQ(timer_shift(0, 3600000), 0u);  // off stays off
    EXPECT_EQ(timer_shift(0, -5), 0u);
    EXPECT_EQ(timer_shift(kBeforeWrap, 80000), 1u);  // lands on 0: moved to 1
    EXPECT_EQ(timer_shift(5, -5), 1u);
    // Forward across the wrap and back: the distance to a clock moved alike stays.
    for (int32_t jump : {3600000, -3600000, 80000, 2147483647}) {
        const uint32_t now = kBeforeWrap;
        const uint32_t deadline = timer_after(now, 60000);
        const uint32_t moved = timer_shift(deadline, jump);
        EXPECT_EQ(clock_diff(moved, now + static_cast<uint32_t>(jump)), 60000) << jump;
    }
}

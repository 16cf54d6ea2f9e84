// The limit on repeated log lines: a burst per period goes through, the rest is counted and the
// count goes with the next line let through.

#include <chrono>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "qd/loglimiter.h"

namespace {

using namespace std::chrono_literals;
using QD::LogLimiter;

TEST(LogLimiter, BurstThenCountedUntilTheNextPeriod) {
    LogLimiter limiter(3, 10s);
    const LogLimiter::TimePoint start{1000s};
    struct Step {
        std::chrono::milliseconds at;  // after start
        bool allowed;
        std::uint64_t dropped;  // reported with an allowed line
    };
    const std::vector<Step> steps = {
        {0ms, true, 0},     {1ms, true, 0},     {2ms, true, 0},
        {3ms, false, 0},    {5000ms, false, 0}, {9999ms, false, 0},
        // A new period: the count of the three dropped lines goes with the first line.
        {10000ms, true, 3}, {10001ms, true, 0}, {10002ms, true, 0}, {10003ms, false, 0},
        // A quiet spell longer than a period starts afresh.
        {60000ms, true, 1}, {60001ms, true, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        const LogLimiter::Permit permit = limiter.allow(start + step.at);
        EXPECT_EQ(permit.allowed, step.allowed);
        EXPECT_EQ(permit.dropped, step.dropped);
    }
    EXPECT_EQ(limiter.dropped(), 0u);
}

TEST(LogLimiter, AFloodLeavesOnlyTheBurstAndOneCount) {
    LogLimiter limiter(5, 10s);
    const LogLimiter::TimePoint start{0s};
    std::uint64_t allowed = 0;
    for (int i = 0; i < 1'000'000; ++i) {
        allowed += limiter.allow(start).allowed ? 1 : 0;
    }
    EXPECT_EQ(allowed, 5u);
    EXPECT_EQ(limiter.dropped(), 1'000'000u - 5u);
    const LogLimiter::Permit next = limiter.allow(start + 10s);
    EXPECT_TRUE(next.allowed);
    EXPECT_EQ(next.dropped, 1'000'000u - 5u);
}

}  // namespace

// The limit on repeated log lines: a burst per period goes through, the rest is counted and the
// count goes with the next line let through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qd/log.h"
#include "qd/loglimiter.h"

namespace {

using namespace std::chrono_literals;
using QD::LogLimiter;

TEST(LogLimiter, BurstThenCountedUntilTheNextPeriod) {
    LogLimiter limiter("test", 3, 10s);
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
    LogLimiter limiter("test", 5, 10s);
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

// The log's lines in memory while it lives, with the threshold at `threshold`.
class CapturedLog {
public:
    explicit CapturedLog(int threshold = QD::Log::Debug)
        : previous_(QD::Log::log_stream.std::basic_ios<char>::rdbuf(&text_)),
          threshold_(QD::Log::log_threshold.exchange(threshold)) {}
    ~CapturedLog() {
        QD::Log::log_stream.std::basic_ios<char>::rdbuf(previous_);
        QD::Log::log_threshold = threshold_;
    }
    // The messages, without time stamps.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream lines(text_.str());
        for (std::string line; std::getline(lines, line);) {
            out.push_back(line.substr(line.find(">: ") + 3));
        }
        return out;
    }

private:
    std::stringbuf text_;
    std::streambuf* previous_;
    int threshold_;
};

TEST(LogLimiter, TheStatementWritesABurstAndThenTheCountBeforeTheNextLine) {
    CapturedLog log;
    LogLimiter limiter("Source", 3, 10s);
    for (int i = 0; i < 100; ++i) {
        QD_LOG_LIMITED(limiter, QD::Log::Warning, "bad input {}", i);
    }
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"bad input 0", "bad input 1", "bad input 2"}));
    // A period later (by the clock the statement uses) the next line goes, after the count.
    ASSERT_TRUE(limiter.admit(QD::Log::Warning, std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(log.messages().back(), "Source: 97 more warnings like the next one were left out of the log");
}

TEST(LogLimiter, LinesBelowTheThresholdAreNeitherWrittenNorCounted) {
    LogLimiter limiter("Source", 3, 10s);
    {
        CapturedLog quiet(QD::Log::Error);
        for (int i = 0; i < 100; ++i) {
            QD_LOG_LIMITED(limiter, QD::Log::Warning, "bad input {}", i);
        }
        EXPECT_TRUE(quiet.messages().empty());
    }
    EXPECT_EQ(limiter.dropped(), 0u);
    CapturedLog log;
    QD_LOG_LIMITED(limiter, QD::Log::Warning, "written");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"written"});
}

TEST(LogLimiter, ThreadsShareOneBurst) {
    LogLimiter limiter("Source", 20, 1h);
    const LogLimiter::TimePoint now = std::chrono::steady_clock::now();
    std::atomic<std::uint64_t> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10'000; ++i) {
                allowed += limiter.allow(now).allowed ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allowed.load(), 20u);
    EXPECT_EQ(limiter.dropped(), 80'000u - 20u);
}

}  // namespace

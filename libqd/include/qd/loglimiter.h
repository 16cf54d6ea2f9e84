#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "qd/log.h"

namespace QD {

// Rate limit for one kind of log line that outside input can repeat at will: at most `burst` lines
// per `period`; the others are counted, and the count is handed to the first line let through
// afterwards, so that the log says how many were dropped. Any thread may use one limiter.
class LogLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    static constexpr std::size_t kDefaultBurst = 20;
    static constexpr std::chrono::seconds kDefaultPeriod{10};

    struct Permit {
        // Whether this line may be written.
        bool allowed = false;
        // When it may: how many lines of this kind were dropped since the last one written.
        std::uint64_t dropped = 0;
    };

    // `source` begins the line that counts dropped lines ("<source>: 12 more warnings like the
    // next one were left out of the log"); it must outlive the limiter (a literal).
    explicit LogLimiter(std::string_view source, std::size_t burst = kDefaultBurst,
                        Duration period = kDefaultPeriod) noexcept
        : source_(source), burst_(burst), period_(period) {}

    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // Asks for one line at `now` (a steady time that does not go back).
    Permit allow(TimePoint now);
    // Asks for one line of `priority` at `now`; when it may be written and lines were dropped
    // before it, logs their count first, at the same priority.
    bool admit(Log::Priority priority, TimePoint now = std::chrono::steady_clock::now());
    // Lines dropped since the last one written.
    std::uint64_t dropped() const;

private:
    std::string_view source_;
    std::size_t burst_;
    Duration period_;
    mutable std::mutex mutex_;
    bool started_ = false;
    TimePoint window_start_{};
    std::size_t written_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace QD

// The log statement for lines that outside input can repeat at will: like QD_LOG, and written only
// while `limiter` (a LogLimiter) lets its kind through. Below the threshold it counts nothing.
#define QD_LOG_LIMITED(limiter, priority, ...)                                                    \
    do {                                                                                          \
        if (::QD::Log::log_threshold.load(std::memory_order_relaxed) >=                           \
                static_cast<int>(priority) &&                                                     \
            (limiter).admit((priority))) {                                                        \
            QD_LOG((priority), __VA_ARGS__);                                                      \
        }                                                                                         \
    } while (false)

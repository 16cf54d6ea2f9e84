#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace QD {

// Rate limit for one kind of log line that outside input can repeat at will: at most `burst` lines
// per `period`; the others are counted, and the count is handed to the first line let through
// afterwards, so that the log says how many were dropped. Not thread-safe: each user keeps its
// own and calls it from one thread.
class LogLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    struct Permit {
        // Whether this line may be written.
        bool allowed = false;
        // When it may: how many lines of this kind were dropped since the last one written.
        std::uint64_t dropped = 0;
    };

    LogLimiter(std::size_t burst, Duration period) noexcept : burst_(burst), period_(period) {}

    // Asks for one line at `now` (a steady time that does not go back).
    Permit allow(TimePoint now) noexcept;
    // Lines dropped since the last one written.
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    std::size_t burst_;
    Duration period_;
    bool started_ = false;
    TimePoint window_start_{};
    std::size_t written_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace QD

/*
 * Lets up to burst_ lines through in each period_ and counts the rest, with the state guarded by a
 * mutex. A window starts at the first call after the last one ran out, not on a fixed grid. The
 * dropped count outlives its window until the next permitted line takes it, and admit logs it
 * ahead of that line.
 */
#include "qd/loglimiter.h"

namespace QD {

LogLimiter::Permit LogLimiter::allow(TimePoint now) {
    std::lock_guard lock(mutex_);
    if (!started_ || now - window_start_ >= period_) {
        started_ = true;
        window_start_ = now;
        written_ = 0;
    }
    if (written_ >= burst_) {
        ++dropped_;
        return Permit{};
    }
    ++written_;
    Permit permit{true, dropped_};
    dropped_ = 0;
    return permit;
}

bool LogLimiter::admit(Log::Priority priority, TimePoint now) {
    const Permit permit = allow(now);
    if (permit.allowed && permit.dropped != 0) {
        const std::string_view kind = priority == Log::Warning ? "warnings"
                                      : priority == Log::Error ? "errors"
                                                               : "lines";
        QD_LOG(priority, "{}: {} more {} like the next one were left out of the log", source_,
               permit.dropped, kind);
    }
    return permit.allowed;
}

std::uint64_t LogLimiter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

}  // namespace QD

/*
 * Stops one chosen thread inside now: armed_ names it, held_ tells the test that it has arrived,
 * and released_ lets it go on. Both directions share one mutex and one condition variable.
 */
#include "holdingclock.h"

namespace QD::Testkit {

void HoldingClock::holdMyNextRead() {
    std::lock_guard lock(mutex_);
    armed_ = std::this_thread::get_id();
    // Clears the previous round, whose flags would otherwise end the next waits at once.
    held_ = false;
    released_ = false;
}

bool HoldingClock::waitUntilHeld(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return held_; });
}

void HoldingClock::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cond_.notify_all();
}

EventLoop::TimePoint HoldingClock::now() const {
    {
        std::unique_lock lock(mutex_);
        if (armed_ == std::this_thread::get_id()) {
            // Disarmed on arrival, so one arming holds one read.
            armed_.reset();
            held_ = true;
            cond_.notify_all();
            // Bounded: a test that never releases fails instead of hanging.
            cond_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        }
    }
    return ManualClock::now();
}

}  // namespace QD::Testkit

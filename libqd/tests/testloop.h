#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "qd/eventloop.h"

namespace QD::Test {

using namespace std::chrono_literals;

// A clock that moves only when a test moves it.
class ManualClock : public EventLoop::Clock {
public:
    EventLoop::TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

private:
    mutable std::mutex mutex_;
    EventLoop::TimePoint now_{std::chrono::hours(1)};
};

// Runs `loop` on the calling thread until `done` holds or `limit` of real time has passed; each
// wait lasts at most a few milliseconds. Returns whether `done` held.
inline bool runUntil(EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = 10s) {
    auto tick = loop.addTimer(0, 5, [] { return true; });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        loop.step();
    }
    return true;
}

// Runs `loop` for `duration` of real time.
inline void runFor(EventLoop& loop, std::chrono::milliseconds duration) {
    runUntil(loop, [] { return false; }, duration);
}

}  // namespace QD::Test

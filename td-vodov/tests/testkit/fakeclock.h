#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qd/eventloop.h"

namespace QD::Testkit {

// A steady clock that moves only when a test moves it; readable from any thread. Pass it to an
// EventLoop to drive timers of seconds to hours without sleeping. It starts at 1000 s, so that
// times computed as "now minus something" stay positive.
class FakeClock : public EventLoop::Clock {
public:
    explicit FakeClock(std::chrono::nanoseconds start = std::chrono::seconds(1000))
        : nanoseconds_(start.count()) {}

    EventLoop::TimePoint now() const override {
        return EventLoop::TimePoint(std::chrono::nanoseconds(nanoseconds_.load()));
    }

    void advance(std::chrono::nanoseconds by) { nanoseconds_.fetch_add(by.count()); }
    void set(EventLoop::TimePoint to) { nanoseconds_.store(to.time_since_epoch().count()); }

private:
    std::atomic<std::int64_t> nanoseconds_;
};

}  // namespace QD::Testkit

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qd/eventloop.h"

namespace QD::Test {

// A steady clock that moves only when a test moves it; readable from any thread. Pass it to an
// EventLoop to drive timers of seconds to hours without sleeping. Unless told otherwise it starts
// at 1000 s, so that times computed as "now minus something" stay positive. It counts its reads,
// for tests of how often a loop asks for the time.
class ManualClock : public EventLoop::Clock {
public:
    explicit ManualClock(std::chrono::nanoseconds start = std::chrono::seconds(1000))
        : nanoseconds_(start.count()) {}

    EventLoop::TimePoint now() const override {
        reads_.fetch_add(1);
        return EventLoop::TimePoint(std::chrono::nanoseconds(nanoseconds_.load()));
    }

    void advance(std::chrono::nanoseconds by) { nanoseconds_.fetch_add(by.count()); }
    void set(EventLoop::TimePoint to) { nanoseconds_.store(to.time_since_epoch().count()); }
    // How many times now() has been called.
    std::uint64_t reads() const { return reads_.load(); }

private:
    std::atomic<std::int64_t> nanoseconds_;
    mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace QD::Test

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qd/eventloop.h"

namespace QD::Test {

// A steady clock that moves only when a test moves it; readable from any thread.
class ManualClock : public EventLoop::Clock {
public:
    explicit ManualClock(std::chrono::nanoseconds start) : nanos_(start.count()) {}

    EventLoop::TimePoint now() const override {
        return EventLoop::TimePoint(std::chrono::nanoseconds(nanos_.load()));
    }
    void advance(std::chrono::nanoseconds by) { nanos_ += by.count(); }
    void set(EventLoop::TimePoint at) { nanos_ = at.time_since_epoch().count(); }

private:
    std::atomic<std::int64_t> nanos_;
};

}  // namespace QD::Test

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "manualclock.h"

namespace QD::Testkit {

// A manual clock that can stop a thread where it reads the time. A thread arms it for itself;
// its next read blocks until the test releases it, so that the test can act on other threads
// while that thread stands still at a known point: a peer reads the clock when it stamps the start
// of a new state. No sleeps: the test waits until the thread is held, and every wait is bounded.
class HoldingClock : public Test::ManualClock {
public:
    using ManualClock::ManualClock;

    // The calling thread's next read of the clock holds it.
    void holdMyNextRead();
    // Waits until the armed thread is held; false after `timeout`.
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Lets the held thread go on (or the armed one pass without stopping).
    void release();

    EventLoop::TimePoint now() const override;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    mutable std::optional<std::thread::id> armed_;  // mutex_
    mutable bool held_ = false;                     // mutex_
    bool released_ = false;                         // mutex_
};

}  // namespace QD::Testkit

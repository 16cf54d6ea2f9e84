#pragma once

#include <chrono>
#include <functional>

#include "qd/eventloop.h"

namespace QD::Test {

using namespace std::chrono_literals;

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

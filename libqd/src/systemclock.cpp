/*
 * Reads the time from std::chrono::steady_clock, which never runs backwards.
 */
#include "qd/systemclock.h"

namespace QD {

SystemClock::~SystemClock() = default;

EventLoop::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

}  // namespace QD

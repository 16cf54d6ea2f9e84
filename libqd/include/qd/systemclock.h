#pragma once

#include "qd/eventloop.h"

namespace QD {

// The system's steady clock.
class SystemClock : public EventLoop::Clock {
public:
    ~SystemClock() override;
    EventLoop::TimePoint now() const override;
};

}  // namespace QD

#include "qd/loglimiter.h"

namespace QD {

LogLimiter::Permit LogLimiter::allow(TimePoint now) noexcept {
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

}  // namespace QD

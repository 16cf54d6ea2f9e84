/*
 * Guards a replay window with a mutex: mayAccept tells whether a counter would pass and changes
 * nothing, while accept also stores the resulting window, so a repeat then fails.
 */
#include "tindrel/engine/receivingkey.h"

namespace QD {

bool ReceivingKey::mayAccept(std::uint64_t counter) const {
    std::lock_guard lock(window_mutex_);
    return window_.accept(counter).has_value();
}

bool ReceivingKey::accept(std::uint64_t counter) {
    std::lock_guard lock(window_mutex_);
    const std::optional<ReplayWindow> next = window_.accept(counter);
    if (!next) {
        return false;
    }
    window_ = *next;
    return true;
}

}  // namespace QD

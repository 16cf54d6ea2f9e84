/*
 * Works out the window that follows a counter, or nothing for a repeat or a counter 64 or more
 * behind; the current window stays unchanged.
 */
#include "tindrel/engine/replaywindow.h"

namespace QD {

std::optional<ReplayWindow> ReplayWindow::accept(std::uint64_t counter) const noexcept {
    if (counter > highest) {
        const std::uint64_t shift = counter - highest;
        // Bit n stands for highest - n: from highest 10 and bits 1, counter 12 gives bits 101 in
        // binary. Shifting by 64 or more would be undefined.
        return ReplayWindow{counter, shift < 64 ? (bits << shift) | 1u : std::uint64_t{1}};
    }
    const std::uint64_t age = highest - counter;
    if (age == 0 || age >= 64 || ((bits >> age) & 1u) != 0) {
        return std::nullopt;
    }
    return ReplayWindow{highest, bits | (std::uint64_t{1} << age)};
}

}  // namespace QD

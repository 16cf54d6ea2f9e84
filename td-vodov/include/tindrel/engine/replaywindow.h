#pragma once

#include <cstdint>
#include <optional>

#include "tindrel/engine/protocol.h"

namespace QD {

// The anti-replay window of one receiving direction: the highest counter accepted and a bit for
// each of the 63 counters below it. A counter is judged before decryption and the window moves only
// once the frame's tag has been verified.
struct ReplayWindow {
    std::uint64_t highest = Protocol::kFirstCounter - 1;
    std::uint64_t bits = ~std::uint64_t{1};  // the counters below the first one count as seen

    // The window after accepting `counter`, or nothing when the counter is a replay or too old.
    std::optional<ReplayWindow> accept(std::uint64_t counter) const noexcept;
};

}  // namespace QD

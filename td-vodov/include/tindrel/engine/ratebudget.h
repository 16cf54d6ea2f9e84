#pragma once

#include <algorithm>
#include <cstdint>

namespace QD {

// How often something may happen: at most `burst` times at once, and then `perSecond` times a
// second, counted on a clock of whole seconds. A token is taken for each time it happens and the
// tokens come back with the seconds that pass, up to the burst. Not thread-safe: its owner's lock
// guards it.
class RateBudget {
public:
    constexpr RateBudget(std::uint32_t burst, std::uint32_t perSecond) noexcept
        : burst_(burst), per_second_(perSecond), tokens_(burst) {}

    // Whether it may happen at `seconds`, without counting it.
    bool available(std::int64_t seconds) noexcept {
        refill(seconds);
        return tokens_ != 0;
    }

    // Whether it may happen at `seconds`; when it may, it is counted.
    bool take(std::int64_t seconds) noexcept {
        refill(seconds);
        if (tokens_ == 0) {
            return false;
        }
        --tokens_;
        return true;
    }

    // Full again, as if nothing had happened.
    void reset() noexcept {
        tokens_ = burst_;
        started_ = false;
    }

private:
    void refill(std::int64_t seconds) noexcept {
        if (!started_) {
            started_ = true;
            stamp_ = seconds;
            return;
        }
        // A clock that went back counts as no time passed.
        if (seconds > stamp_) {
            const std::int64_t passed = std::min<std::int64_t>(seconds - stamp_, burst_);
            tokens_ = static_cast<std::uint32_t>(
                std::min<std::int64_t>(burst_, tokens_ + passed * static_cast<std::int64_t>(per_second_)));
            stamp_ = seconds;
        }
    }

    std::uint32_t burst_;
    std::uint32_t per_second_;
    std::uint32_t tokens_;
    std::int64_t stamp_ = 0;
    bool started_ = false;
};

}  // namespace QD

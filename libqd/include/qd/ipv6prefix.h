#pragma once

#include <cstdint>

#include "qd/ipv6address.h"

namespace QD {

// A network address and its mask as two host-order 64-bit halves each. The address never has a
// bit set outside the mask.
class IPv6Prefix {
public:
    // Throws std::runtime_error "IPv6Prefix: invalid prefix" when `address` has host bits set.
    IPv6Prefix(const IPv6Address& address, unsigned length);

    bool contains(const IPv6Address& address) const noexcept {
        return (address.high() & mask_high_) == high_ && (address.low() & mask_low_) == low_;
    }

    std::uint64_t high() const noexcept { return high_; }
    std::uint64_t low() const noexcept { return low_; }
    std::uint64_t maskHigh() const noexcept { return mask_high_; }
    std::uint64_t maskLow() const noexcept { return mask_low_; }

private:
    std::uint64_t high_;
    std::uint64_t low_;
    std::uint64_t mask_high_;
    std::uint64_t mask_low_;
};

namespace Protocol {
inline const IPv6Prefix kControlTunnelPrefix{IPv6Address("fc00::"), 8};
}  // namespace Protocol

}  // namespace QD

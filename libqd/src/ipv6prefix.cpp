#include "qd/ipv6prefix.h"

#include <stdexcept>

namespace QD {

namespace {

// The leading `bits` bits of a 64-bit half, for 0 <= bits <= 64, without shifting by 64.
std::uint64_t leadingOnes(unsigned bits) {
    if (bits == 0) {
        return 0;
    }
    if (bits >= 64) {
        return ~std::uint64_t{0};
    }
    return ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

IPv6Prefix::IPv6Prefix(const IPv6Address& address, unsigned length)
    : high_(address.high()),
      low_(address.low()),
      mask_high_(leadingOnes(length >= 64 ? 64 : length)),
      mask_low_(leadingOnes(length > 64 ? length - 64 : 0)) {
    if ((high_ & ~mask_high_) != 0 || (low_ & ~mask_low_) != 0) {
        throw std::runtime_error("IPv6Prefix: invalid prefix");
    }
}

}  // namespace QD

#pragma once

#include <bit>
#include <cstdint>

#include "qd/octetarray.h"

namespace QD {

// An IPv4 address with a netmask, both host order. The address may carry host bits (a host
// address stored with the length of its subnet).
class IPv4Prefix {
public:
    IPv4Prefix() noexcept = default;
    IPv4Prefix(std::uint32_t address, unsigned length) noexcept
        : address_(address), mask_(maskForLength(length)) {}
    IPv4Prefix(const IPv4Address& address, unsigned length) noexcept
        : IPv4Prefix(toHostOrder(address), length) {}

    std::uint32_t address() const noexcept { return address_; }
    std::uint32_t mask() const noexcept { return mask_; }
    unsigned length() const noexcept { return static_cast<unsigned>(std::popcount(mask_)); }

    // All ones shifted left by 32 - length; 0 for length 0 (no 32-bit shift).
    static constexpr std::uint32_t maskForLength(unsigned length) noexcept {
        return length == 0 ? 0u : length >= 32 ? 0xffffffffu : 0xffffffffu << (32 - length);
    }

    static std::uint32_t toHostOrder(const IPv4Address& address) noexcept {
        return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
               std::uint32_t{address[2]} << 8 | std::uint32_t{address[3]};
    }
    static IPv4Address fromHostOrder(std::uint32_t value) noexcept {
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24),
                                       static_cast<std::uint8_t>(value >> 16),
                                       static_cast<std::uint8_t>(value >> 8),
                                       static_cast<std::uint8_t>(value)};
        return IPv4Address(bytes);
    }

private:
    std::uint32_t address_ = 0;
    std::uint32_t mask_ = 0;
};

}  // namespace QD

/*
 * Holds an IPv6 address as 16 bytes in network order and converts it from text or raw bytes, to
 * text, and to two 64-bit halves that suit prefix masks.
 */
#include "qd/ipv6address.h"

#include <arpa/inet.h>

#include <stdexcept>

namespace QD {

IPv6Address::IPv6Address(std::string_view text) {
    // inet_pton needs a terminating NUL, which a string_view does not promise.
    std::string terminated(text);
    if (inet_pton(AF_INET6, terminated.c_str(), bytes_.data()) != 1) {
        throw std::runtime_error("IPv6Address: failed to parse string");
    }
}

// Reads exactly 16 bytes, so the caller must supply at least that many.
IPv6Address::IPv6Address(const std::uint8_t* bytes) noexcept {
    std::copy(bytes, bytes + 16, bytes_.begin());
}

// Writes all eight groups in full, without the "::" short form, so "::1" comes back with its zeros
// written out.
std::string IPv6Address::toString() const {
    return fmt::format("{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:"
                       "{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}:{:02x}{:02x}",
                       bytes_[0], bytes_[1], bytes_[2], bytes_[3], bytes_[4], bytes_[5], bytes_[6],
                       bytes_[7], bytes_[8], bytes_[9], bytes_[10], bytes_[11], bytes_[12],
                       bytes_[13], bytes_[14], bytes_[15]);
}

// The first byte ends up most significant whatever the machine's byte order: 2001:db8:: gives
// 0x20010db800000000.
std::uint64_t IPv6Address::high() const noexcept {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | bytes_[i];
    }
    return value;
}

std::uint64_t IPv6Address::low() const noexcept {
    std::uint64_t value = 0;
    for (int i = 8; i < 16; ++i) {
        value = value << 8 | bytes_[i];
    }
    return value;
}

}  // namespace QD

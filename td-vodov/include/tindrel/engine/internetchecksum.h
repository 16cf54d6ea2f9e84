#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QD::InternetChecksum {

// The ones'-complement checksum of IP, ICMP, TCP and UDP. Bytes are summed as the machine loads
// them, 32 bits at a time, and the carries folded back at the end; since a ones'-complement sum of
// byte-swapped words is the byte-swapped sum, the folded result, stored with the machine's byte
// order (store), gives the checksum bytes in network order.
//
// A sum may be built from several ranges; every range but the last must have an even length.

// Adds `size` bytes at `data` to `sum`.
inline std::uint64_t add(std::uint64_t sum, const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size >= 4) {
        std::uint32_t word;
        std::memcpy(&word, bytes, 4);
        sum += word;
        bytes += 4;
        size -= 4;
    }
    if (size >= 2) {
        std::uint16_t half;
        std::memcpy(&half, bytes, 2);
        sum += half;
        bytes += 2;
        size -= 2;
    }
    if (size == 1) {
        // Padded with a zero byte behind it.
        const std::uint8_t pair[2] = {bytes[0], 0};
        std::uint16_t half;
        std::memcpy(&half, pair, 2);
        sum += half;
    }
    return sum;
}

// The complement of the folded sum, in the machine's byte order.
inline std::uint16_t finish(std::uint64_t sum) noexcept {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Writes a checksum from finish() at `at` (two bytes, any alignment).
inline void store(void* at, std::uint16_t checksum) noexcept { std::memcpy(at, &checksum, 2); }

// The checksum of one range.
inline std::uint16_t of(const void* data, std::size_t size) noexcept { return finish(add(0, data, size)); }

// The checksum after one 16-bit word of the covered data changed from `oldValue` to `newValue`,
// without summing the data again; all three in host order, as the header fields read.
inline std::uint16_t update(std::uint16_t checksum, std::uint16_t oldValue, std::uint16_t newValue) noexcept {
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
    sum += static_cast<std::uint16_t>(~oldValue);
    sum += newValue;
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace QD::InternetChecksum

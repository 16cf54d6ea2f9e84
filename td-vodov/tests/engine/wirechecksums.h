#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace QD::Test {

// RFC 1071 from first principles, 16 bits at a time, independent of the code under test.
inline std::uint32_t sum16(const std::uint8_t* data, std::size_t size, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (size % 2) {
        sum += static_cast<std::uint32_t>(data[size - 1] << 8);
    }
    return sum;
}

inline std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(sum);
}

// The pseudo-header sum of a transport segment of `length` bytes and protocol `protocol` in the
// IPv4 or IPv6 packet `p`.
inline std::uint32_t pseudoSum(const std::vector<std::uint8_t>& p, bool ipv6, std::uint8_t protocol,
                               std::size_t length) {
    if (ipv6) {
        return sum16(p.data() + 8, 32) + static_cast<std::uint32_t>(length >> 16) +
               static_cast<std::uint32_t>(length & 0xffff) + protocol;
    }
    return sum16(p.data() + 12, 8) + protocol + static_cast<std::uint32_t>(length);
}

// The IP header length of the IPv4 or IPv6 packet `p` (IPv6 without extension headers).
inline std::size_t ipHeaderLength(const std::vector<std::uint8_t>& p) {
    return (p[0] >> 4) == 6 ? 40 : std::size_t{p[0] & 0x0fu} * 4;
}

// Whether the TCP checksum of that packet holds, and for IPv4 its header checksum too.
inline bool tcpChecksumsHold(const std::vector<std::uint8_t>& p) {
    const bool ipv6 = (p[0] >> 4) == 6;
    const std::size_t ip = ipHeaderLength(p);
    if (!ipv6 && fold(sum16(p.data(), ip)) != 0xffff) {
        return false;
    }
    return fold(pseudoSum(p, ipv6, 6, p.size() - ip) + sum16(p.data() + ip, p.size() - ip)) == 0xffff;
}

// Fills in the checksum of the TCP (6) or UDP (17) header of `p`, at `at` within it (a UDP sum of
// zero sent as all ones), and for IPv4 its header checksum, as a sender does.
inline void sealTransport(std::vector<std::uint8_t>& p, std::uint8_t protocol, std::size_t at) {
    const bool ipv6 = (p[0] >> 4) == 6;
    const std::size_t ip = ipHeaderLength(p);
    const auto put = [&](std::size_t offset, std::uint16_t value) {
        p[offset] = static_cast<std::uint8_t>(value >> 8);
        p[offset + 1] = static_cast<std::uint8_t>(value);
    };
    if (!ipv6) {
        put(10, 0);
        put(10, static_cast<std::uint16_t>(~fold(sum16(p.data(), ip))));
    }
    put(ip + at, 0);
    const std::size_t length = p.size() - ip;
    const auto sum = static_cast<std::uint16_t>(~fold(pseudoSum(p, ipv6, protocol, length) + sum16(p.data() + ip, length)));
    put(ip + at, protocol == 17 && sum == 0 ? 0xffff : sum);
}

// Fills in the TCP checksum of that packet, and for IPv4 its header checksum, as a sender does.
inline void sealTCP(std::vector<std::uint8_t>& p) { sealTransport(p, 6, 16); }

// Fills in the UDP checksum of the IPv4 or IPv6 datagram `p` (all ones for a sum of zero), and for
// IPv4 its header checksum, as a sender does.
inline void sealUDP(std::vector<std::uint8_t>& p) { sealTransport(p, 17, 6); }

// Whether the UDP checksum of that datagram is present and holds, and for IPv4 its header
// checksum too.
inline bool udpChecksumsHold(const std::vector<std::uint8_t>& p) {
    const bool ipv6 = (p[0] >> 4) == 6;
    const std::size_t ip = ipHeaderLength(p);
    if (!ipv6 && fold(sum16(p.data(), ip)) != 0xffff) {
        return false;
    }
    return (p[ip + 6] | p[ip + 7]) != 0 &&
           fold(pseudoSum(p, ipv6, 17, p.size() - ip) + sum16(p.data() + ip, p.size() - ip)) == 0xffff;
}

}  // namespace QD::Test

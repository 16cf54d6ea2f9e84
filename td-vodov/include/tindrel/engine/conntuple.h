#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/ipv4header.h"

namespace QD {

// The key of a tracked connection, as one packet sees it. Ports are in host order; for ICMP echo
// messages the identifier stands in the source port of a request and in the destination port of
// the reply, so that a request and its reply find the same connection.
struct ConnTuple {
    IPv4Address src;
    IPv4Address dst;
    std::uint16_t srcPort = 0;
    std::uint16_t dstPort = 0;
    std::uint8_t protocol = 0;
    // Whether the packet may open a connection.
    bool isNew = false;

    static constexpr std::uint8_t kICMP = 1;
    static constexpr std::uint8_t kTCP = 6;
    static constexpr std::uint8_t kUDP = 17;

    // The tuple of the packet whose IPv4 header is `header`; `packet` is positioned at the
    // transport header and is read, not moved. Throws std::out_of_range "Not enough space in
    // PacketBuffer" when the transport header is shorter than the tuple needs (8 bytes of UDP or
    // ICMP, 20 of TCP).
    static ConnTuple fromIPv4Header(const IPv4Header& header, const PacketBuffer& packet);

    // The same connection seen from the other end: addresses and ports swapped.
    ConnTuple reversed() const noexcept {
        return ConnTuple{dst, src, dstPort, srcPort, protocol, isNew};
    }

    // Same ends in the same direction; isNew is not compared.
    bool sameDirection(const ConnTuple& other) const noexcept {
        return src == other.src && dst == other.dst && srcPort == other.srcPort &&
               dstPort == other.dstPort && protocol == other.protocol;
    }
    // Same ends in the opposite direction; isNew is not compared.
    bool oppositeDirection(const ConnTuple& other) const noexcept {
        return src == other.dst && dst == other.src && srcPort == other.dstPort &&
               dstPort == other.srcPort && protocol == other.protocol;
    }

    bool operator==(const ConnTuple&) const = default;
};

// The tuple's hash from `seed`, independent of the direction; std::hash<ConnTuple> draws the
// seed once per process.
std::size_t hashConnTuple(const ConnTuple& tuple, std::uint64_t seed) noexcept;

}  // namespace QD

// Independent of the direction: a tuple and its reverse hash alike. isNew is not hashed.
template <>
struct std::hash<QD::ConnTuple> {
    std::size_t operator()(const QD::ConnTuple& tuple) const noexcept;
};

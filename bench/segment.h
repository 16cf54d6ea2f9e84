/*
 * Builds an IPv4 packet with a TCP header for the tracker benchmarks. The constructor writes both
 * headers into the buffer it owns, and header() and tcp() are views of that memory, valid only as
 * long as the Segment.
 */
#pragma once

#include <cstdint>

#include "qd/packetbuffer.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/tcpheader.h"

namespace QD::Bench {

// A 40-byte TCP segment with room for 100 bytes of data, for the connection tracker.
struct Segment {
    Segment(const IPv4Address& source, std::uint16_t sourcePort, const IPv4Address& destination,
            std::uint16_t destinationPort, std::uint8_t flags)
        : buffer(140) {
        auto& ip = buffer.write<IPv4Header>();
        ip = IPv4Header{};
        ip.setVersionAndLength(4, IPv4Header::kSize);
        // 20 bytes of IPv4 header, 20 of TCP and 100 of data, matching the buffer's size.
        ip.totalLength = 140;
        ip.protocol = 6;
        ip.source = source;
        ip.destination = destination;
        auto& tcp = buffer.peek<TCPHeader>();
        tcp = TCPHeader{};
        tcp.sourcePort = sourcePort;
        tcp.destinationPort = destinationPort;
        tcp.setHeaderLength(TCPHeader::kSize);
        tcp.flags = flags;
    }
    const IPv4Header& header() const { return *reinterpret_cast<const IPv4Header*>(buffer.data()); }
    TCPHeader& tcp() { return *reinterpret_cast<TCPHeader*>(buffer.data() + 20); }

    PacketBuffer buffer;
};

}  // namespace QD::Bench

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qd/octetarray.h"
#include "qd/packetbuffer.h"
#include "tindrel/engine/ipv4header.h"
#include "tindrel/engine/tcpheader.h"

namespace QD::Test {

// An IPv4 packet in a buffer of its own, positioned at its transport header as the packet path
// hands packets to the connection tracker.
struct TestPacket {
    PacketBuffer buffer;

    const IPv4Header& header() const { return *reinterpret_cast<const IPv4Header*>(buffer.data()); }
    IPv4Header& header() { return *reinterpret_cast<IPv4Header*>(buffer.data()); }
};

// A 20-byte IPv4 header followed by `transport`.
inline TestPacket ipv4Packet(const IPv4Address& source, const IPv4Address& destination,
                             std::uint8_t protocol, const std::vector<std::uint8_t>& transport,
                             std::uint16_t flagsAndOffset = 0) {
    TestPacket packet{PacketBuffer(IPv4Header::kSize + transport.size())};
    IPv4Header& header = packet.buffer.write<IPv4Header>();
    header = IPv4Header{};
    header.setVersionAndLength(4, IPv4Header::kSize);
    header.totalLength = static_cast<std::uint16_t>(IPv4Header::kSize + transport.size());
    header.flagsAndOffset = flagsAndOffset;
    header.timeToLive = 64;
    header.protocol = protocol;
    header.source = source;
    header.destination = destination;
    packet.buffer.writeBytes(transport.data(), transport.size());
    packet.buffer.setPosition(IPv4Header::kSize);
    return packet;
}

// A TCP segment with a 20-byte header and `payload` zero bytes.
inline TestPacket tcpPacket(const IPv4Address& source, std::uint16_t sourcePort,
                            const IPv4Address& destination, std::uint16_t destinationPort,
                            std::uint8_t flags, std::size_t payload = 0) {
    std::vector<std::uint8_t> transport(TCPHeader::kSize + payload, 0);
    auto& tcp = *reinterpret_cast<TCPHeader*>(transport.data());
    tcp.sourcePort = sourcePort;
    tcp.destinationPort = destinationPort;
    tcp.sequenceNumber = 1000;
    tcp.setHeaderLength(TCPHeader::kSize);
    tcp.flags = flags;
    tcp.window = 65535;
    return ipv4Packet(source, destination, 6, transport);
}

// A UDP datagram with `payload` zero bytes.
inline TestPacket udpPacket(const IPv4Address& source, std::uint16_t sourcePort,
                            const IPv4Address& destination, std::uint16_t destinationPort,
                            std::size_t payload = 0) {
    std::vector<std::uint8_t> transport(8 + payload, 0);
    transport[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    transport[1] = static_cast<std::uint8_t>(sourcePort);
    transport[2] = static_cast<std::uint8_t>(destinationPort >> 8);
    transport[3] = static_cast<std::uint8_t>(destinationPort);
    transport[4] = static_cast<std::uint8_t>(transport.size() >> 8);
    transport[5] = static_cast<std::uint8_t>(transport.size());
    return ipv4Packet(source, destination, 17, transport);
}

// An ICMP message with an 8-byte header (identifier in bytes 4 and 5) and `payload` zero bytes.
inline TestPacket icmpPacket(const IPv4Address& source, const IPv4Address& destination,
                             std::uint8_t type, std::uint16_t identifier, std::size_t payload = 0) {
    std::vector<std::uint8_t> transport(8 + payload, 0);
    transport[0] = type;
    transport[4] = static_cast<std::uint8_t>(identifier >> 8);
    transport[5] = static_cast<std::uint8_t>(identifier);
    return ipv4Packet(source, destination, 1, transport);
}

}  // namespace QD::Test
